#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Models at the edges of what TensorFlow Lite prepares, one operator each, with what its two
// runtimes here do with them: its C library, which the detection service runs on the PC (2.9),
// and LiteRT.js, a later version compiled to WebAssembly. The table behind the test of the C
// library's refusals and behind the test that holds the table to LiteRT.js.
namespace tflite_runtime_test {

// What a runtime does with a model. LiteRT.js hands every node it can take to its optimised
// kernels first, and prepares the rest with the library's own kernels.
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
    Runtime library;     // the C library (which has no optimised path in front of its kernels)
    const char* reason;  // the words of its refusal that name the operator or tensor at fault
    Runtime runtime;     // LiteRT.js
};

const std::vector<PreparationCase>& preparation_cases();

}  // namespace tflite_runtime_test
