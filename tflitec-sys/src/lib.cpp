/*
 * Wraps the TensorFlow Lite C objects (model, interpreter options, interpreter, plug-in delegates)
 * in move-only owners, turns status codes into TfLiteError and gathers the library's error
 * reports. A model wraps the file bytes, and the options may get an ErrorReports as their
 * reporter. InterpreterHandle::create moves the options' delegates and the model's bytes into the
 * new interpreter and shares the options' ErrorReports with it. allocate_tensors and invoke pass
 * each status through checked, which takes what was reported into the error or the log. Each reset
 * deletes the C object before the things it uses.
 */
#include "tflitec-sys/src/lib.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tflitec_sys {

std::string TfLiteError::to_string() const {
    tavrolune::RecordForm form("TfLiteError");
    form.text("msg", msg).number("code", std::uint64_t{code});
    if (!reported.empty()) form.text("reported", reported);
    return form.str();
}

// Formats into a 1024-byte stack buffer. vsnprintf returns the full length it wanted, so that is
// clamped: a 1500-character message keeps its first 1023. A negative result means formatting
// failed, and the message is dropped.
void ErrorReports::report(void* self, const char* format, va_list args) {
    auto& reports = *static_cast<ErrorReports*>(self);
    char text[1024];
    const int written = std::vsnprintf(text, sizeof text, format, args);
    if (written < 0) return;
    std::string_view message(text, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof text - 1));
    // The library ends some messages with line breaks of its own.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    // A message that was only spaces and line breaks leaves no trace and does not set pending_.
    if (message.empty()) return;
    const std::lock_guard lock(reports.mutex_);
    // Set under the lock, so a take that sees the flag then waits on the lock until this append is
    // done. It is set even when the message is dropped for lack of room.
    reports.pending_.store(true, std::memory_order_release);
    // Once the text was cut it is exactly kMaxBytes long and ends in "...", so every later message
    // is skipped until the next take.
    if (reports.text_.size() >= kMaxBytes && reports.text_.ends_with("..."))
        return;  // full: the rest is left out
    if (!reports.text_.empty()) reports.text_ += '\n';
    reports.text_ += message;
    // Example: 8000 bytes held plus a line break and a 300-byte message gives 8301. That is cut to
    // 8189 and "..." is added, for 8192.
    if (reports.text_.size() > kMaxBytes) {
        reports.text_.resize(kMaxBytes - 3);
        reports.text_ += "...";
    }
}

std::string ErrorReports::take() {
    // When nothing was reported the lock is never taken. The exchange clears the flag for the next
    // call.
    if (!pending_.exchange(false, std::memory_order_acquire)) return {};
    const std::lock_guard lock(mutex_);
    // Leaves text_ empty, so the next call starts with a fresh limit.
    return std::exchange(text_, std::string{});
}

TfLiteError TfLiteError::null_result(std::string_view entry) {
    return TfLiteError{std::string(entry) + " returned NULL", 0};
}

tavrolune::Result<void, TfLiteError> check_tflite_status(std::uint32_t status) {
    // Indexed by status code. Entry 0 is never read, because status 0 returns before the lookup.
    static constexpr std::string_view kTexts[] = {
        "",
        "TfLiteRuntimeError",
        "TfLiteDelegateError",
        "TfLiteApplicationError",
        "TfLiteDelegateDataNotFound",
        "TfLiteDelegateDataWriteError",
        "TfLiteDelegateDataReadError",
        "TfLiteUnresolvedOps",
        "TfLiteCancelled",
        "TfLiteOutputShapeNotKnown",
    };
    if (status == 0) return {};
    // Example: status 8 gives "TfLiteCancelled", and status 12 gives "Unknown TfLite error"; both
    // keep their number as code.
    const std::string_view text = status < std::size(kTexts) ? kTexts[status] : "Unknown TfLite error";
    return TfLiteError{std::string(text), status};
}

ExternalDelegate& ExternalDelegate::operator=(ExternalDelegate&& other) noexcept {
    if (this != &other) {
        // Drops this object's own delegate and plug-in before taking over the other's. Without it,
        // they would be leaked.
        reset();
        delegate_ = std::exchange(other.delegate_, nullptr);
        destroy_ = std::exchange(other.destroy_, nullptr);
        plugin_ = std::exchange(other.plugin_, std::nullopt);
    }
    return *this;
}

void ExternalDelegate::reset() noexcept {
    // The delegate is destroyed before the plug-in is unloaded, so destroy_ runs while its library
    // is still loaded.
    if (delegate_ != nullptr && destroy_ != nullptr) destroy_(delegate_);
    delegate_ = nullptr;
    destroy_ = nullptr;
    plugin_.reset();  // unloads the plug-in; the result of the unload is not looked at
}

tavrolune::Result<ModelHandle, TfLiteError> ModelHandle::create(std::shared_ptr<const TfLiteApi> api,
                                                                ModelBytes bytes) {
    // The model reads the bytes in place. On null, the bytes are freed when the parameter goes out
    // of scope.
    TfLiteModel* model = api->TfLiteModelCreate(bytes.data(), bytes.size());
    if (model == nullptr) return TfLiteError::null_result("TfLiteModelCreate");
    // Moving the vector keeps its storage, so the model's pointer into the bytes stays valid.
    return ModelHandle{std::move(api), model, std::move(bytes)};
}

ModelHandle::ModelHandle(ModelHandle&& other) noexcept
    : api_(std::move(other.api_)), model_(std::exchange(other.model_, nullptr)), bytes_(other.take_bytes()) {}

ModelHandle& ModelHandle::operator=(ModelHandle&& other) noexcept {
    if (this != &other) {
        reset();
        api_ = std::move(other.api_);
        model_ = std::exchange(other.model_, nullptr);
        bytes_ = other.take_bytes();
    }
    return *this;
}

void ModelHandle::reset() noexcept {
    // The model is deleted before its bytes are freed.
    if (model_ != nullptr) api_->TfLiteModelDelete(model_);
    model_ = nullptr;
    bytes_ = ModelBytes{};
}

tavrolune::Result<InterpreterOptionsHandle, TfLiteError> InterpreterOptionsHandle::create(
    std::shared_ptr<const TfLiteApi> api) {
    TfLiteInterpreterOptions* options = api->TfLiteInterpreterOptionsCreate();
    if (options == nullptr) return TfLiteError::null_result("TfLiteInterpreterOptionsCreate");
    InterpreterOptionsHandle handle{std::move(api), options};
    const TfLiteApi& table = *handle.api_;
    // The entry is optional. Without it, reports_ stays null and checked finds nothing to take.
    if (table.TfLiteInterpreterOptionsSetErrorReporter.pointer() != nullptr) {
        handle.reports_ = std::make_shared<ErrorReports>();
        // The raw pointer is the reporter's self. Every owner of the shared_ptr (these options,
        // then each interpreter made with them) keeps it alive.
        table.TfLiteInterpreterOptionsSetErrorReporter(options, &ErrorReports::report, handle.reports_.get());
    }
    return handle;
}

InterpreterOptionsHandle::InterpreterOptionsHandle(InterpreterOptionsHandle&& other) noexcept
    : api_(std::move(other.api_)),
      options_(std::exchange(other.options_, nullptr)),
      delegates_(other.take_delegates()),
      reports_(std::move(other.reports_)) {}

InterpreterOptionsHandle& InterpreterOptionsHandle::operator=(InterpreterOptionsHandle&& other) noexcept {
    if (this != &other) {
        reset();
        api_ = std::move(other.api_);
        options_ = std::exchange(other.options_, nullptr);
        delegates_ = other.take_delegates();
        reports_ = std::move(other.reports_);
    }
    return *this;
}

bool InterpreterOptionsHandle::set_num_threads(std::int32_t threads) {
    if (api_->TfLiteInterpreterOptionsSetNumThreads.pointer() == nullptr) return false;
    api_->TfLiteInterpreterOptionsSetNumThreads(options_, threads);
    return true;
}

void InterpreterOptionsHandle::add_delegate(ExternalDelegate delegate) {
    api_->TfLiteInterpreterOptionsAddDelegate(options_, delegate.get());
    delegates_.push_back(std::move(delegate));
}

void InterpreterOptionsHandle::reset() noexcept {
    // The options are deleted first, then the delegates in the order they were added.
    if (options_ != nullptr) api_->TfLiteInterpreterOptionsDelete(options_);
    options_ = nullptr;
    // In list order: the element order of a vector's own destruction is not specified.
    for (ExternalDelegate& delegate : delegates_) delegate.reset();
    delegates_.clear();
    reports_.reset();
}

tavrolune::Result<InterpreterHandle, TfLiteError> InterpreterHandle::create(
    ModelHandle& model, InterpreterOptionsHandle& options) {
    const std::shared_ptr<const TfLiteApi>& api = model.api();
    TfLiteInterpreter* interpreter = api->TfLiteInterpreterCreate(model.get(), options.get());
    // On failure nothing has been taken from model or options, so both stay usable; only the
    // reports are moved into the error.
    if (interpreter == nullptr) {
        TfLiteError error = TfLiteError::null_result("TfLiteInterpreterCreate");
        if (options.reports()) error.reported = options.reports()->take();
        return error;
    }
    // Delegates and bytes are taken only here, after success. The reports are shared, so the
    // options still hold them too.
    return InterpreterHandle{api, interpreter, options.take_delegates(), model.take_bytes(),
                             options.reports()};
}

InterpreterHandle::InterpreterHandle(InterpreterHandle&& other) noexcept
    : api_(std::move(other.api_)),
      interpreter_(std::exchange(other.interpreter_, nullptr)),
      delegates_(std::exchange(other.delegates_, {})),
      bytes_(std::exchange(other.bytes_, ModelBytes{})),
      reports_(std::move(other.reports_)) {}

InterpreterHandle& InterpreterHandle::operator=(InterpreterHandle&& other) noexcept {
    if (this != &other) {
        reset();
        api_ = std::move(other.api_);
        interpreter_ = std::exchange(other.interpreter_, nullptr);
        delegates_ = std::exchange(other.delegates_, {});
        bytes_ = std::exchange(other.bytes_, ModelBytes{});
        reports_ = std::move(other.reports_);
    }
    return *this;
}

tavrolune::Result<void, TfLiteError> InterpreterHandle::checked(TfLiteStatus status) const {
    auto result = check_tflite_status(static_cast<std::uint32_t>(status));
    // Taken on every call, so reports from this call never end up attached to the next one.
    std::string reported = reports_ ? reports_->take() : std::string{};
    if (!result) {
        result.error().reported = std::move(reported);
    } else if (!reported.empty()) {
        // A call that succeeded but still made the library report something is logged as a
        // warning.
        tavrolune::log::warn(detail::kLogTarget, "TensorFlow Lite reported: {}", reported);
    }
    return result;
}

tavrolune::Result<void, TfLiteError> InterpreterHandle::allocate_tensors() const {
    return checked(api_->TfLiteInterpreterAllocateTensors(interpreter_));
}

tavrolune::Result<void, TfLiteError> InterpreterHandle::invoke() const {
    return checked(api_->TfLiteInterpreterInvoke(interpreter_));
}

void InterpreterHandle::reset() noexcept {
    // The interpreter is deleted before the delegates it used and the bytes it reads. The reports
    // are released last, since the interpreter can report until it is deleted.
    if (interpreter_ != nullptr) api_->TfLiteInterpreterDelete(interpreter_);
    interpreter_ = nullptr;
    for (ExternalDelegate& delegate : delegates_) delegate.reset();
    delegates_.clear();
    bytes_ = ModelBytes{};
    reports_.reset();
}

}  // namespace tflitec_sys
