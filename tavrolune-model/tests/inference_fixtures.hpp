#pragma once

// Shared pieces of the inference tests: TensorFlow Lite's library and its recording build bound by
// path, small model files written with the package generator, and a publisher process holding a
// frame.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-model/src/tflite_model.hpp"
#include "tools/modelgen/graph_builder.hpp"
#include "tools/modelgen/package.hpp"

namespace inference_test {

using tavrolune_tools::ElementType;
using tavrolune_tools::GraphBuilder;
using tavrolune_tools::MetadataEntry;
using tavrolune_tools::Quant;
using tavrolune_tools::ZipEntry;

// A TensorFlow Lite library bound from a file path.
std::shared_ptr<const tflitec_sys::TfLiteApi> bind_library(const char* path);
std::shared_ptr<const tflitec_sys::TfLiteApi> tflite_api();  // TensorFlow Lite's own, as the programs find it
std::shared_ptr<const tflitec_sys::TfLiteApi> spy_api();     // its recording build

// A model whose input is reshaped into each output shape (each must hold as many elements).
struct TinyModel {
    std::vector<std::int32_t> input_shape{1, 4, 6, 3};
    ElementType input_type = ElementType::Float32;
    std::vector<std::vector<std::int32_t>> outputs{{1, 72}, {1, 3, 24}, {1, 24, 3}};
    std::optional<std::string> description;
    std::vector<MetadataEntry> metadata;
    // One more output, computed by a custom operator TensorFlow Lite has no kernel for (MediaPipe's
    // Convolution2DTransposeBias): the tensors do not allocate.
    bool unsupported_operator = false;
};
std::vector<std::uint8_t> tiny_model(const TinyModel& plan);

// The model file followed by an archive of the entries (none: no archive).
tflitec_sys::ModelBytes package(std::vector<std::uint8_t> model, const std::vector<ZipEntry>& entries);

// create_tflite_model with TensorFlow Lite's library unless another table is given.
tavrolune::Result<tavrolune_model::tflite_model::TfliteModel> load(
    tflitec_sys::ModelBytes bytes, std::shared_ptr<const tflitec_sys::TfLiteApi> api = tflite_api(),
    std::optional<std::string> plugin = std::nullopt);

// The descriptor numbers open in this process.
std::size_t open_descriptor_count();

// A child process that holds a descriptor and waits until it is destroyed, so that the test can
// take the descriptor by pid and number as the detection service does.
class Publisher {
public:
    // The child keeps `fd` (inherited); this process closes its own copy.
    explicit Publisher(tavrolune::UniqueFd fd);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    ~Publisher();

    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    tavrolune::UniqueFd release_;  // closing it lets the child exit
};

// A pid that named a process which has already ended.
pid_t ended_process();

// Reads the spying build's log (TAVROLUNE_TFLITE_SPY_LOG), one event per line, and empties it.
class SpyLog {
public:
    SpyLog();
    ~SpyLog();
    SpyLog(const SpyLog&) = delete;
    SpyLog& operator=(const SpyLog&) = delete;
    std::vector<std::string> take();

private:
    std::string path_;
};

}  // namespace inference_test
