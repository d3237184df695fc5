/*
 * Binds a TensorFlow Lite C library once per process and wraps one model's interpreter, so tests
 * pass real values in and read real values out. The constructor creates the model, then the
 * options, then the interpreter, and stops at the first failure. Every accessor after it
 * dereferences the interpreter, so callers check created() first. The usual order is set_input,
 * invoke, then output_values. Quantised tensors are converted with their own scale and zero point
 * in both directions.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tflitec-sys/src/lib.hpp"
#include "tflitec-sys/src/tensor.hpp"

// Runs a model file through a TensorFlow Lite library bound by path, with real values in and out
// (quantised inputs and outputs converted with their tensors' own parameters).
namespace tflite_runtime_test {

class Runner {
public:
    // The library at `path`, bound once per process.
    static std::shared_ptr<const tflitec_sys::TfLiteApi> api(const char* path) {
        // The static is built on the first call only, with that call's path. Later calls return
        // the same pointer whatever path they pass, including nullptr if the first open failed.
        static std::shared_ptr<const tflitec_sys::TfLiteApi> bound = [path] {
            auto library = tavrolune::SharedLibrary::open(path);
            return library ? std::make_shared<const tflitec_sys::TfLiteApi>(
                                 tflitec_sys::load_tflite_symbols(std::move(library).value()))
                           : nullptr;
        }();
        return bound;
    }

    // The model and interpreter, with the status of allocating its tensors (0 when it worked).
    Runner(std::shared_ptr<const tflitec_sys::TfLiteApi> api, tflitec_sys::ModelBytes bytes)
        : api_(std::move(api)) {
        auto model = tflitec_sys::ModelHandle::create(api_, std::move(bytes));
        if (!model) return;
        auto options = tflitec_sys::InterpreterOptionsHandle::create(api_);
        if (!options) return;
        auto interpreter = tflitec_sys::InterpreterHandle::create(*model, *options);
        if (!interpreter) return;
        interpreter_ = std::make_unique<tflitec_sys::InterpreterHandle>(std::move(interpreter).value());
        // The status is stored as an int so callers compare it with 0. If creation stopped
        // earlier, the member keeps its initial -1.
        allocate_status_ = static_cast<int>(api_->TfLiteInterpreterAllocateTensors(interpreter_->get()));
    }

    bool created() const { return interpreter_ != nullptr; }
    int allocate_status() const { return allocate_status_; }

    tflitec_sys::TensorHandle input(int i) const {
        return {api_->TfLiteInterpreterGetInputTensor(interpreter_->get(), i), api_.get()};
    }
    tflitec_sys::TensorHandle output(int i) const {
        return {api_->TfLiteInterpreterGetOutputTensor(interpreter_->get(), i), api_.get()};
    }
    int output_count() const { return api_->TfLiteInterpreterGetOutputTensorCount(interpreter_->get()); }

    void set_input(int i, const std::vector<float>& values) const {
        const tflitec_sys::TensorHandle t = input(i);
        const TfLiteQuantizationParams q = api_->TfLiteTensorQuantizationParams(t.tensor);
        void* data = api_->TfLiteTensorData(t.tensor);
        // The loop writes values.size() elements without checking them against the tensor. The
        // caller must pass no more values than the tensor holds.
        for (std::size_t k = 0; k < values.size(); ++k) {
            switch (api_->TfLiteTensorType(t.tensor)) {
                case kTfLiteFloat32:
                    static_cast<float*>(data)[k] = values[k];
                    break;
                case kTfLiteUInt8:
                    static_cast<std::uint8_t*>(data)[k] =
                        static_cast<std::uint8_t>(quantize(values[k], q, 0, 255));
                    break;
                case kTfLiteInt8:
                    static_cast<std::int8_t*>(data)[k] =
                        static_cast<std::int8_t>(quantize(values[k], q, -128, 127));
                    break;
                // Tensor types other than float32, uint8 and int8 leave the buffer unchanged.
                default:
                    break;
            }
        }
    }

    int invoke() const { return static_cast<int>(api_->TfLiteInterpreterInvoke(interpreter_->get())); }

    std::vector<float> output_values(int i) const {
        const tflitec_sys::TensorHandle t = output(i);
        const TfLiteQuantizationParams q = api_->TfLiteTensorQuantizationParams(t.tensor);
        const auto shape = tflitec_sys::tensor_shape(t);
        // When the shape cannot be read, the count is 0 and the result is an empty vector.
        const std::size_t count = shape ? static_cast<std::size_t>(*tflitec_sys::element_count(*shape)) : 0;
        const void* data = api_->TfLiteTensorData(t.tensor);
        std::vector<float> out(count);
        for (std::size_t k = 0; k < count; ++k) {
            switch (api_->TfLiteTensorType(t.tensor)) {
                case kTfLiteFloat32:
                    out[k] = static_cast<const float*>(data)[k];
                    break;
                case kTfLiteUInt8:
                    // The byte is promoted to int before the zero point is subtracted, so it
                    // cannot wrap. For example, scale 0.5, zero point 10 and byte 14 give 0.5 × 4
                    // = 2.0.
                    out[k] = q.scale *
                             static_cast<float>(static_cast<const std::uint8_t*>(data)[k] - q.zero_point);
                    break;
                case kTfLiteInt8:
                    out[k] =
                        q.scale * static_cast<float>(static_cast<const std::int8_t*>(data)[k] - q.zero_point);
                    break;
                case kTfLiteInt32:
                    // Int32 outputs are widened as they are, with no scale applied.
                    out[k] = static_cast<float>(static_cast<const std::int32_t*>(data)[k]);
                    break;
                default:
                    // Any other type leaves its elements at 0.0.
                    break;
            }
        }
        return out;
    }

    std::vector<std::uint64_t> output_shape(int i) const {
        auto shape = tflitec_sys::tensor_shape(output(i));
        return shape ? *shape : std::vector<std::uint64_t>{};
    }

private:
    static int quantize(float v, TfLiteQuantizationParams q, int lo, int hi) {
        // std::round rounds halves away from zero, and the result is then clamped to [lo, hi]. For
        // example, with scale 0.1 and zero point −128, 1.3 gives round(13) − 128 = −115. For 30
        // the sum is 300 − 128 = 172, which is clamped to 127.
        const double r = std::round(static_cast<double>(v) / q.scale) + q.zero_point;
        return static_cast<int>(std::fmin(std::fmax(r, lo), hi));
    }

    std::shared_ptr<const tflitec_sys::TfLiteApi> api_;
    std::unique_ptr<tflitec_sys::InterpreterHandle> interpreter_;
    // The value is -1 until tensor allocation has run.
    int allocate_status_ = -1;
};

}  // namespace tflite_runtime_test
