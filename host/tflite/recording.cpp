// libtensorflowlite_c.so of the recording build: each entry the binding calls is passed on to
// TensorFlow Lite's own library (opened by its path in lib/), and the calls that make and release
// objects are written down (spy.hpp) for the tests of release order, with whether the model's
// bytes were still unchanged when the interpreter that reads them went. The library does all the
// work; nothing here computes. With TAVROLUNE_SPY_ALLOCATE_FAILS set, allocating the tensors fails
// (kTfLiteError) without reaching the library: a failure that follows a successful creation, which
// the library itself gives for no model once a delegate is added (it prepares the graph then).
// With TAVROLUNE_SPY_INVOKE_FAILS set to N, the process's runs of an interpreter after its first N
// fail (kTfLiteError) the same way: a model that loaded, warm-up run included, and then fails on a
// frame.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#pragma GCC visibility push(default)
#include "tflitec-sys/src/ffi.hpp"
#pragma GCC visibility pop

#include "host/tflite/spy.hpp"

namespace {

void* library() {
    static void* const handle = [] {
        void* h = ::dlopen(TAVROLUNE_TFLITE_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "recording TensorFlow Lite: %s\n", ::dlerror());
            std::abort();
        }
        return h;
    }();
    return handle;
}

// The library's own function of that name; the recording build is of no use without it.
template <typename F>
F* real(const char* name) {
    void* address = ::dlsym(library(), name);
    if (address == nullptr) {
        std::fprintf(stderr, "recording TensorFlow Lite: no %s in %s\n", name, TAVROLUNE_TFLITE_LIBRARY);
        std::abort();
    }
    // POSIX guarantees that object and function pointers convert into each other.
    return reinterpret_cast<F*>(address);
}

#define TAVROLUNE_REAL(name) static auto* const forward = real<decltype(::name)>(#name)

// The bytes a model reads in place, and what they were when it was made.
struct Bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t checksum = 0;
};

std::uint64_t checksum(const unsigned char* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

std::mutex mutex;
std::map<const void*, Bytes> bytes_of;  // by model and by interpreter

}  // namespace

extern "C" {

TfLiteModel* TfLiteModelCreate(const void* model_data, size_t model_size) {
    TAVROLUNE_REAL(TfLiteModelCreate);
    TfLiteModel* model = forward(model_data, model_size);
    if (model != nullptr) {
        const auto* data = static_cast<const unsigned char*>(model_data);
        const std::lock_guard lock(mutex);
        bytes_of[model] = Bytes{data, model_size, checksum(data, model_size)};
    }
    host_tflite::spy::record(model != nullptr ? "TfLiteModelCreate" : "TfLiteModelCreate NULL");
    return model;
}

void TfLiteModelDelete(TfLiteModel* model) {
    TAVROLUNE_REAL(TfLiteModelDelete);
    host_tflite::spy::record("TfLiteModelDelete");
    {
        const std::lock_guard lock(mutex);
        bytes_of.erase(model);
    }
    forward(model);
}

TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void) {
    TAVROLUNE_REAL(TfLiteInterpreterOptionsCreate);
    host_tflite::spy::record("TfLiteInterpreterOptionsCreate");
    return forward();
}

void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options) {
    TAVROLUNE_REAL(TfLiteInterpreterOptionsDelete);
    host_tflite::spy::record("TfLiteInterpreterOptionsDelete");
    forward(options);
}

void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, std::int32_t num_threads) {
    TAVROLUNE_REAL(TfLiteInterpreterOptionsSetNumThreads);
    forward(options, num_threads);
}

void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions* options, TfLiteOpaqueDelegate* delegate) {
    TAVROLUNE_REAL(TfLiteInterpreterOptionsAddDelegate);
    host_tflite::spy::record("TfLiteInterpreterOptionsAddDelegate");
    forward(options, delegate);
}

void TfLiteInterpreterOptionsSetErrorReporter(TfLiteInterpreterOptions* options, TfLiteErrorReporter reporter,
                                              void* user_data) {
    TAVROLUNE_REAL(TfLiteInterpreterOptionsSetErrorReporter);
    forward(options, reporter, user_data);
}

TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model,
                                           const TfLiteInterpreterOptions* options) {
    TAVROLUNE_REAL(TfLiteInterpreterCreate);
    TfLiteInterpreter* interpreter = forward(model, options);
    if (interpreter != nullptr) {
        const std::lock_guard lock(mutex);
        if (const auto found = bytes_of.find(model); found != bytes_of.end())
            bytes_of[interpreter] = found->second;
    }
    host_tflite::spy::record(interpreter != nullptr ? "TfLiteInterpreterCreate"
                                                    : "TfLiteInterpreterCreate NULL");
    return interpreter;
}

void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter) {
    TAVROLUNE_REAL(TfLiteInterpreterDelete);
    if (interpreter != nullptr) {
        // The bytes must still be there as they were: the interpreter's constants are read from them.
        const std::lock_guard lock(mutex);
        const auto found = bytes_of.find(interpreter);
        const bool intact = found != bytes_of.end() &&
                            checksum(found->second.data, found->second.size) == found->second.checksum;
        host_tflite::spy::record(intact ? "TfLiteInterpreterDelete bytes intact"
                                        : "TfLiteInterpreterDelete bytes changed");
        if (found != bytes_of.end()) bytes_of.erase(found);
    }
    forward(interpreter);
}

std::int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter) {
    TAVROLUNE_REAL(TfLiteInterpreterGetInputTensorCount);
    return forward(interpreter);
}

TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter,
                                              std::int32_t input_index) {
    TAVROLUNE_REAL(TfLiteInterpreterGetInputTensor);
    return forward(interpreter, input_index);
}

TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter) {
    TAVROLUNE_REAL(TfLiteInterpreterAllocateTensors);
    const TfLiteStatus status =
        std::getenv("TAVROLUNE_SPY_ALLOCATE_FAILS") != nullptr ? kTfLiteError : forward(interpreter);
    host_tflite::spy::record("TfLiteInterpreterAllocateTensors " + std::to_string(status));
    return status;
}

TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter) {
    TAVROLUNE_REAL(TfLiteInterpreterInvoke);
    static std::atomic<unsigned long> runs{0};
    const char* passing = std::getenv("TAVROLUNE_SPY_INVOKE_FAILS");
    const bool fails = passing != nullptr && ++runs > std::strtoul(passing, nullptr, 10);
    const TfLiteStatus status = fails ? kTfLiteError : forward(interpreter);
    host_tflite::spy::record("TfLiteInterpreterInvoke " + std::to_string(status));
    return status;
}

std::int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter) {
    TAVROLUNE_REAL(TfLiteInterpreterGetOutputTensorCount);
    return forward(interpreter);
}

const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter,
                                                     std::int32_t output_index) {
    TAVROLUNE_REAL(TfLiteInterpreterGetOutputTensor);
    return forward(interpreter, output_index);
}

TfLiteType TfLiteTensorType(const TfLiteTensor* tensor) {
    TAVROLUNE_REAL(TfLiteTensorType);
    return forward(tensor);
}

std::int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor) {
    TAVROLUNE_REAL(TfLiteTensorNumDims);
    return forward(tensor);
}

std::int32_t TfLiteTensorDim(const TfLiteTensor* tensor, std::int32_t dim_index) {
    TAVROLUNE_REAL(TfLiteTensorDim);
    return forward(tensor, dim_index);
}

size_t TfLiteTensorByteSize(const TfLiteTensor* tensor) {
    TAVROLUNE_REAL(TfLiteTensorByteSize);
    return forward(tensor);
}

void* TfLiteTensorData(const TfLiteTensor* tensor) {
    TAVROLUNE_REAL(TfLiteTensorData);
    return forward(tensor);
}

const char* TfLiteTensorName(const TfLiteTensor* tensor) {
    TAVROLUNE_REAL(TfLiteTensorName);
    return forward(tensor);
}

TfLiteQuantizationParams TfLiteTensorQuantizationParams(const TfLiteTensor* tensor) {
    TAVROLUNE_REAL(TfLiteTensorQuantizationParams);
    return forward(tensor);
}

}  // extern "C"
