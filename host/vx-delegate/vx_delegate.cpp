// libvx_delegate.so for a PC: an external delegate plug-in with the two entry points of the
// TensorFlow Lite external-delegate interface. Its delegate takes no nodes, so every operator
// stays with the interpreter's own kernels, exactly as an accelerator that supports none of them.
#include <cstdlib>

#pragma GCC visibility push(default)
#include "tflitec-sys/src/ffi.hpp"
#pragma GCC visibility pop

#include "host/tflite/spy.hpp"

namespace {

TfLiteStatus prepare_nothing(TfLiteContext* /*context*/, TfLiteDelegate* /*delegate*/) {
#ifdef TAVROLUNE_TFLITE_SPY
    if (std::getenv("TAVROLUNE_SPY_DELEGATE_PREPARE_FAILS") != nullptr) return kTfLiteDelegateError;
#endif
    return kTfLiteOk;
}

#ifdef TAVROLUNE_TFLITE_SPY
// The unloading of the plug-in, as the spy sees it.
__attribute__((destructor)) void unloaded() { host_tflite::spy::record("vx_delegate unloaded"); }
#endif

}  // namespace

extern "C" {

TfLiteDelegate* tflite_plugin_create_delegate(const char* const* /*options_keys*/,
                                              const char* const* /*options_values*/, size_t /*num_options*/,
                                              void (* /*report_error*/)(const char*)) {
#ifdef TAVROLUNE_TFLITE_SPY
    if (std::getenv("TAVROLUNE_SPY_DELEGATE_CREATE_FAILS") != nullptr) {
        host_tflite::spy::record("tflite_plugin_create_delegate NULL");
        return nullptr;
    }
#endif
    auto* delegate = new TfLiteDelegate{};
    delegate->Prepare = prepare_nothing;
    host_tflite::spy::record("tflite_plugin_create_delegate");
    return delegate;
}

void tflite_plugin_destroy_delegate(TfLiteDelegate* delegate) {
    host_tflite::spy::record("tflite_plugin_destroy_delegate");
    delete delegate;
}

}  // extern "C"
