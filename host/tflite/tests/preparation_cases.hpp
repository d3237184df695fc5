#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Models at the edges of what TensorFlow Lite prepares, one operator each, with what the
// library's runtime does with them and what the host interpreter does: the table behind the
// host's refusal tests and behind the test that holds the table to the runtime itself.
namespace host_tflite_test {

// What TensorFlow Lite's runtime does with a model. Its CPU path hands every node it can take to
// its optimised kernels first, and prepares the rest with the library's own kernels.
enum class Runtime {
    Refuses,        // refuses to load it or to allocate its tensors
    Stops,          // stops the process on an assertion
    KernelRefuses,  // the library's kernel refuses it, but the optimised path takes the node first
                    // and does not check
    Runs,           // prepares and runs it
};

struct PreparationCase {
    const char* what;
    std::function<std::vector<std::uint8_t>()> model;
    // The host interpreter refuses the model, reporting this operator and tensor (the tensor ""
    // when none is at fault); an empty operator: the host prepares it.
    const char* op;
    const char* tensor;
    Runtime runtime;
};

const std::vector<PreparationCase>& preparation_cases();

}  // namespace host_tflite_test
