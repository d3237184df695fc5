#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/shared_library.hpp"
#include "tflitec-sys/schema/metadata_texts.hpp"
#include "tflitec-sys/src/api.hpp"
#include "tflitec-sys/src/ffi.hpp"

// The TensorFlow Lite C library, bound at run time: the status error, what the library reports, and
// the owners of the objects made through the table of its C functions (api.hpp, included here with
// the search for the library file).
namespace tflitec_sys {

// A failed TensorFlow Lite call: the status code (0 when a call returned no object) and its text,
// with what the library itself reported while it failed (its reason: the operator it has no
// kernel for, the node that did not prepare), when it reported anything.
struct TfLiteError {
    TfLiteError() = default;
    TfLiteError(std::string message, std::uint32_t status, std::string report = {})
        : msg(std::move(message)), code(status), reported(std::move(report)) {}

    std::string msg;
    std::uint32_t code = 0;
    std::string reported;

    // TfLiteError { msg: "TfLiteCancelled", code: 8 }, with a third field `reported` when the
    // library reported something; the plain and detailed forms are the same.
    std::string to_string() const;
    std::string detailed() const { return to_string(); }

    // "<entry> returned NULL", code 0.
    static TfLiteError null_result(std::string_view entry);

    // As an Error of kind Vendor that carries this one, for callers that speak Error.
    tavrolune::Error to_error() const { return tavrolune::carrying(tavrolune::ErrorKind::Vendor, *this); }
};

// 0 is success; any other status is a TfLiteError with that code ("Unknown TfLite error" from 10).
tavrolune::Result<void, TfLiteError> check_tflite_status(std::uint32_t status);

// What TensorFlow Lite reports through the error reporter of an interpreter's options, kept until
// the call that caused it takes it: into its error when it failed, into the log (warning, target
// tflitec_sys) when it worked. Messages are joined by line breaks, up to kMaxBytes in all per
// call. The library may report from any thread.
class ErrorReports {
public:
    static constexpr std::size_t kMaxBytes = 8192;

    // The reporter's entry point; `self` is the ErrorReports.
    static void report(void* self, const char* format, va_list args);
    // What was reported since the last take (empty when nothing was), and forgets it.
    std::string take();

private:
    std::atomic<bool> pending_{false};  // lets a call that caused no report skip the lock
    std::mutex mutex_;
    std::string text_;
};

// The model file's bytes, read in place by the C model and kept alive as long as the interpreter.
// Moving the vector keeps its storage where it is.
using ModelBytes = std::vector<std::uint8_t>;

// A delegate made by a plug-in together with the plug-in's destroy function and the plug-in
// library, kept loaded while the delegate lives. Move-only; destroying it destroys the delegate,
// then unloads the plug-in.
class ExternalDelegate {
public:
    using DestroyFunction = void (*)(TfLiteDelegate*);

    ExternalDelegate(TfLiteDelegate* delegate, DestroyFunction destroy,
                     std::optional<tavrolune::SharedLibrary> plugin)
        : delegate_(delegate), destroy_(destroy), plugin_(std::move(plugin)) {}
    ExternalDelegate(ExternalDelegate&& other) noexcept
        : delegate_(std::exchange(other.delegate_, nullptr)),
          destroy_(std::exchange(other.destroy_, nullptr)),
          plugin_(std::exchange(other.plugin_, std::nullopt)) {}
    ExternalDelegate& operator=(ExternalDelegate&& other) noexcept;
    ExternalDelegate(const ExternalDelegate&) = delete;
    ExternalDelegate& operator=(const ExternalDelegate&) = delete;
    ~ExternalDelegate() { reset(); }

    TfLiteDelegate* get() const noexcept { return delegate_; }
    // Destroys the delegate and unloads the plug-in now.
    void reset() noexcept;

private:
    TfLiteDelegate* delegate_ = nullptr;
    DestroyFunction destroy_ = nullptr;
    std::optional<tavrolune::SharedLibrary> plugin_;
};

// The C model with the bytes it reads in place. Destroying it deletes the model, then frees the
// bytes if it still holds them.
class ModelHandle {
public:
    // TfLiteModelCreate over the bytes; null: "TfLiteModelCreate returned NULL" (the bytes are freed).
    static tavrolune::Result<ModelHandle, TfLiteError> create(std::shared_ptr<const TfLiteApi> api,
                                                              ModelBytes bytes);

    ModelHandle(ModelHandle&& other) noexcept;
    ModelHandle& operator=(ModelHandle&& other) noexcept;
    ModelHandle(const ModelHandle&) = delete;
    ModelHandle& operator=(const ModelHandle&) = delete;
    ~ModelHandle() { reset(); }

    TfLiteModel* get() const noexcept { return model_; }
    const std::shared_ptr<const TfLiteApi>& api() const noexcept { return api_; }
    // Hands the bytes over (to the interpreter that reads them from now on).
    ModelBytes take_bytes() noexcept { return std::exchange(bytes_, ModelBytes{}); }
    void reset() noexcept;

private:
    ModelHandle(std::shared_ptr<const TfLiteApi> api, TfLiteModel* model, ModelBytes bytes)
        : api_(std::move(api)), model_(model), bytes_(std::move(bytes)) {}
    std::shared_ptr<const TfLiteApi> api_;
    TfLiteModel* model_ = nullptr;
    ModelBytes bytes_;
};

// The C interpreter options with the delegates added to them. Destroying it deletes the options,
// then each delegate in the order added.
class InterpreterOptionsHandle {
public:
    // TfLiteInterpreterOptionsCreate; null: "TfLiteInterpreterOptionsCreate returned NULL". When the
    // library has TfLiteInterpreterOptionsSetErrorReporter, what it reports goes to an ErrorReports
    // that the interpreters made with these options keep, instead of standard error.
    static tavrolune::Result<InterpreterOptionsHandle, TfLiteError> create(
        std::shared_ptr<const TfLiteApi> api);

    InterpreterOptionsHandle(InterpreterOptionsHandle&& other) noexcept;
    InterpreterOptionsHandle& operator=(InterpreterOptionsHandle&& other) noexcept;
    InterpreterOptionsHandle(const InterpreterOptionsHandle&) = delete;
    InterpreterOptionsHandle& operator=(const InterpreterOptionsHandle&) = delete;
    ~InterpreterOptionsHandle() { reset(); }

    TfLiteInterpreterOptions* get() const noexcept { return options_; }
    // TfLiteInterpreterOptionsAddDelegate, then the delegate joins the list (it stays owned here).
    void add_delegate(ExternalDelegate delegate);
    std::vector<ExternalDelegate> take_delegates() noexcept { return std::exchange(delegates_, {}); }
    // TfLiteInterpreterOptionsSetNumThreads, for the library's own kernels; false (and nothing
    // set) when the library lacks it.
    bool set_num_threads(std::int32_t threads);
    // Where the library's reports go; null when it has no error reporter to set.
    const std::shared_ptr<ErrorReports>& reports() const noexcept { return reports_; }
    void reset() noexcept;

private:
    InterpreterOptionsHandle(std::shared_ptr<const TfLiteApi> api, TfLiteInterpreterOptions* options)
        : api_(std::move(api)), options_(options) {}
    std::shared_ptr<const TfLiteApi> api_;
    TfLiteInterpreterOptions* options_ = nullptr;
    std::vector<ExternalDelegate> delegates_;
    std::shared_ptr<ErrorReports> reports_;
};

// The C interpreter with the delegates and the model bytes it uses. Destroying it deletes the
// interpreter, then destroys each delegate in order (unloading its plug-in), then frees the bytes:
// both outlive the C interpreter. Used by one thread at a time.
class InterpreterHandle {
public:
    // TfLiteInterpreterCreate(model, options); null: "TfLiteInterpreterCreate returned NULL", with
    // what the library reported, and both arguments are left as they were. On success the
    // delegates of the options and the bytes of the model move into the new handle, which keeps
    // the options' reports.
    static tavrolune::Result<InterpreterHandle, TfLiteError> create(ModelHandle& model,
                                                                    InterpreterOptionsHandle& options);

    InterpreterHandle(InterpreterHandle&& other) noexcept;
    InterpreterHandle& operator=(InterpreterHandle&& other) noexcept;
    InterpreterHandle(const InterpreterHandle&) = delete;
    InterpreterHandle& operator=(const InterpreterHandle&) = delete;
    ~InterpreterHandle() { reset(); }

    TfLiteInterpreter* get() const noexcept { return interpreter_; }
    const TfLiteApi& api() const noexcept { return *api_; }
    const std::shared_ptr<const TfLiteApi>& api_ptr() const noexcept { return api_; }
    std::span<const std::uint8_t> model_bytes() const noexcept { return bytes_; }
    std::size_t delegate_count() const noexcept { return delegates_.size(); }
    // TfLiteInterpreterAllocateTensors and TfLiteInterpreterInvoke, their statuses through
    // check_tflite_status, a failure with what the library reported meanwhile.
    tavrolune::Result<void, TfLiteError> allocate_tensors() const;
    tavrolune::Result<void, TfLiteError> invoke() const;
    void reset() noexcept;

private:
    InterpreterHandle(std::shared_ptr<const TfLiteApi> api, TfLiteInterpreter* interpreter,
                      std::vector<ExternalDelegate> delegates, ModelBytes bytes,
                      std::shared_ptr<ErrorReports> reports)
        : api_(std::move(api)),
          interpreter_(interpreter),
          delegates_(std::move(delegates)),
          bytes_(std::move(bytes)),
          reports_(std::move(reports)) {}
    tavrolune::Result<void, TfLiteError> checked(TfLiteStatus status) const;
    std::shared_ptr<const TfLiteApi> api_;
    TfLiteInterpreter* interpreter_ = nullptr;
    std::vector<ExternalDelegate> delegates_;
    ModelBytes bytes_;
    // Released after the C interpreter, which reports into it to the end.
    std::shared_ptr<ErrorReports> reports_;
};

}  // namespace tflitec_sys
