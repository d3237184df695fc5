// A delegate plug-in that lacks its destroy entry. Its create entry records a call in the spy
// log: the loader must never reach it, because it could not destroy what it made.
#pragma GCC visibility push(default)
#include "tflitec-sys/src/ffi.hpp"
#pragma GCC visibility pop

#include "host/tflite/spy.hpp"

extern "C" TfLiteDelegate* tflite_plugin_create_delegate(const char* const* /*keys*/,
                                                         const char* const* /*values*/, size_t /*count*/,
                                                         void (* /*report*/)(const char*)) {
    host_tflite::spy::record("a delegate made by a plug-in without destroy entry");
    static TfLiteDelegate delegate{};
    return &delegate;
}
