#include "tflitec-sys/src/lib.hpp"

#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tflitec_sys {

namespace {

constexpr std::string_view kLogTarget = "tflitec_sys";

// 49 minors × 10 patches of versioned names come before the two generic ones.
constexpr std::size_t kVersionedNames = 490;

}  // namespace

std::string tflite_library_name(std::size_t attempt) {
    if (attempt < kVersionedNames) {
        const std::size_t minor = 49 - attempt / 10;
        const std::size_t patch = 9 - attempt % 10;
        return "libtensorflow-lite.so.2." + std::to_string(minor) + "." + std::to_string(patch);
    }
    return attempt == kVersionedNames ? "libtensorflowlite_c.so" : "libtensorflow-lite.so";
}

tavrolune::Result<std::shared_ptr<const TfLiteApi>, tavrolune::LibraryError> load_tflite_library() {
    std::optional<tavrolune::LibraryError> last_failure;
    for (std::size_t attempt = 0; attempt < kTfLiteLibraryNameCount; ++attempt) {
        const std::string name = tflite_library_name(attempt);
        auto library = tavrolune::SharedLibrary::open(name);
        if (!library) {
            last_failure = std::move(library).error();
            continue;
        }
        if (attempt < kVersionedNames) tavrolune::log::debug(kLogTarget, "Found TFLiteLib: {}", name);
        return std::make_shared<const TfLiteApi>(load_tflite_symbols(std::move(library).value()));
    }
    return std::move(*last_failure);
}

TfLiteApi load_tflite_symbols(tavrolune::SharedLibrary library) {
    TfLiteApi api;
    // In table order, one statement per entry: a table of member pointers walked by a fold over
    // std::get cost the compiler most of a minute for this one file.
// `name` is an identifier here, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVROLUNE_TFLITEC_RESOLVE(position, name) api.name = decltype(api.name)::resolve(library, #name);
    TAVROLUNE_TFLITEC_ENTRIES(TAVROLUNE_TFLITEC_RESOLVE)
#undef TAVROLUNE_TFLITEC_RESOLVE
    // NOLINTEND(bugprone-macro-parentheses)
    api.library = std::move(library);
    return api;
}

std::string TfLiteError::to_string() const {
    return tavrolune::RecordForm("TfLiteError").text("msg", msg).number("code", std::uint64_t{code}).str();
}

TfLiteError TfLiteError::null_result(std::string_view entry) {
    return TfLiteError{std::string(entry) + " returned NULL", 0};
}

tavrolune::Result<void, TfLiteError> check_tflite_status(std::uint32_t status) {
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
    const std::string_view text = status < std::size(kTexts) ? kTexts[status] : "Unknown TfLite error";
    return TfLiteError{std::string(text), status};
}

ExternalDelegate& ExternalDelegate::operator=(ExternalDelegate&& other) noexcept {
    if (this != &other) {
        reset();
        delegate_ = std::exchange(other.delegate_, nullptr);
        destroy_ = std::exchange(other.destroy_, nullptr);
        plugin_ = std::exchange(other.plugin_, std::nullopt);
    }
    return *this;
}

void ExternalDelegate::reset() noexcept {
    if (delegate_ != nullptr && destroy_ != nullptr) destroy_(delegate_);
    delegate_ = nullptr;
    destroy_ = nullptr;
    plugin_.reset();  // unloads the plug-in; the result of the unload is not looked at
}

tavrolune::Result<ModelHandle, TfLiteError> ModelHandle::create(std::shared_ptr<const TfLiteApi> api,
                                                                ModelBytes bytes) {
    TfLiteModel* model = api->TfLiteModelCreate(bytes.data(), bytes.size());
    if (model == nullptr) return TfLiteError::null_result("TfLiteModelCreate");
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
    if (model_ != nullptr) api_->TfLiteModelDelete(model_);
    model_ = nullptr;
    bytes_ = ModelBytes{};
}

tavrolune::Result<InterpreterOptionsHandle, TfLiteError> InterpreterOptionsHandle::create(
    std::shared_ptr<const TfLiteApi> api) {
    TfLiteInterpreterOptions* options = api->TfLiteInterpreterOptionsCreate();
    if (options == nullptr) return TfLiteError::null_result("TfLiteInterpreterOptionsCreate");
    return InterpreterOptionsHandle{std::move(api), options};
}

InterpreterOptionsHandle::InterpreterOptionsHandle(InterpreterOptionsHandle&& other) noexcept
    : api_(std::move(other.api_)),
      options_(std::exchange(other.options_, nullptr)),
      delegates_(other.take_delegates()) {}

InterpreterOptionsHandle& InterpreterOptionsHandle::operator=(InterpreterOptionsHandle&& other) noexcept {
    if (this != &other) {
        reset();
        api_ = std::move(other.api_);
        options_ = std::exchange(other.options_, nullptr);
        delegates_ = other.take_delegates();
    }
    return *this;
}

void InterpreterOptionsHandle::add_delegate(ExternalDelegate delegate) {
    api_->TfLiteInterpreterOptionsAddDelegate(options_, delegate.get());
    delegates_.push_back(std::move(delegate));
}

void InterpreterOptionsHandle::reset() noexcept {
    if (options_ != nullptr) api_->TfLiteInterpreterOptionsDelete(options_);
    options_ = nullptr;
    // In list order: the element order of a vector's own destruction is not specified.
    for (ExternalDelegate& delegate : delegates_) delegate.reset();
    delegates_.clear();
}

tavrolune::Result<InterpreterHandle, TfLiteError> InterpreterHandle::create(
    ModelHandle& model, InterpreterOptionsHandle& options) {
    const std::shared_ptr<const TfLiteApi>& api = model.api();
    TfLiteInterpreter* interpreter = api->TfLiteInterpreterCreate(model.get(), options.get());
    if (interpreter == nullptr) return TfLiteError::null_result("TfLiteInterpreterCreate");
    return InterpreterHandle{api, interpreter, options.take_delegates(), model.take_bytes()};
}

InterpreterHandle::InterpreterHandle(InterpreterHandle&& other) noexcept
    : api_(std::move(other.api_)),
      interpreter_(std::exchange(other.interpreter_, nullptr)),
      delegates_(std::exchange(other.delegates_, {})),
      bytes_(std::exchange(other.bytes_, ModelBytes{})) {}

InterpreterHandle& InterpreterHandle::operator=(InterpreterHandle&& other) noexcept {
    if (this != &other) {
        reset();
        api_ = std::move(other.api_);
        interpreter_ = std::exchange(other.interpreter_, nullptr);
        delegates_ = std::exchange(other.delegates_, {});
        bytes_ = std::exchange(other.bytes_, ModelBytes{});
    }
    return *this;
}

void InterpreterHandle::reset() noexcept {
    if (interpreter_ != nullptr) api_->TfLiteInterpreterDelete(interpreter_);
    interpreter_ = nullptr;
    for (ExternalDelegate& delegate : delegates_) delegate.reset();
    delegates_.clear();
    bytes_ = ModelBytes{};
}

}  // namespace tflitec_sys
