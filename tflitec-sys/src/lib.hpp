#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/shared_library.hpp"
#include "tflitec-sys/schema/metadata_texts.hpp"
#include "tflitec-sys/src/ffi.hpp"

// The TensorFlow Lite C library, bound at run time: the search for the library file, the table of
// its C API functions, the status error and the owners of the objects made through the table.
namespace tflitec_sys {

// Every entry of the table as (position, C name), in the table's fixed order. The table, its list
// of names and the lookups are all generated from this one list.
#define TAVROLUNE_TFLITEC_ENTRIES(X)                                 \
    X(0, TfLiteOperatorCreate)                                       \
    X(1, TfLiteOperatorDelete)                                       \
    X(2, TfLiteOperatorGetBuiltInCode)                               \
    X(3, TfLiteOperatorGetCustomName)                                \
    X(4, TfLiteOperatorGetVersion)                                   \
    X(5, TfLiteOperatorGetUserData)                                  \
    X(6, TfLiteOperatorSetInit)                                      \
    X(7, TfLiteOperatorSetInitWithData)                              \
    X(8, TfLiteOperatorSetFree)                                      \
    X(9, TfLiteOperatorSetFreeWithData)                              \
    X(10, TfLiteOperatorSetPrepare)                                  \
    X(11, TfLiteOperatorSetPrepareWithData)                          \
    X(12, TfLiteOperatorSetInvoke)                                   \
    X(13, TfLiteOperatorSetInvokeWithData)                           \
    X(14, TfLiteOperatorSetAsyncKernel)                              \
    X(15, TfLiteOperatorSetAsyncKernelWithData)                      \
    X(16, TfLiteOperatorSetInplaceOperator)                          \
    X(17, TfLiteVersion)                                             \
    X(18, TfLiteExtensionApisVersion)                                \
    X(19, TfLiteSchemaVersion)                                       \
    X(20, TfLiteModelCreate)                                         \
    X(21, TfLiteModelCreateWithErrorReporter)                        \
    X(22, TfLiteModelCreateFromFile)                                 \
    X(23, TfLiteModelCreateFromFileWithErrorReporter)                \
    X(24, TfLiteModelDelete)                                         \
    X(25, TfLiteInterpreterOptionsCreate)                            \
    X(26, TfLiteInterpreterOptionsCopy)                              \
    X(27, TfLiteInterpreterOptionsDelete)                            \
    X(28, TfLiteInterpreterOptionsSetNumThreads)                     \
    X(29, TfLiteInterpreterOptionsAddDelegate)                       \
    X(30, TfLiteInterpreterOptionsSetErrorReporter)                  \
    X(31, TfLiteInterpreterOptionsAddOperator)                       \
    X(32, TfLiteInterpreterOptionsEnableCancellation)                \
    X(33, TfLiteInterpreterCreate)                                   \
    X(34, TfLiteInterpreterDelete)                                   \
    X(35, TfLiteInterpreterGetInputTensorCount)                      \
    X(36, TfLiteInterpreterInputTensorIndices)                       \
    X(37, TfLiteInterpreterGetInputTensor)                           \
    X(38, TfLiteInterpreterResizeInputTensor)                        \
    X(39, TfLiteInterpreterAllocateTensors)                          \
    X(40, TfLiteInterpreterInvoke)                                   \
    X(41, TfLiteInterpreterGetOutputTensorCount)                     \
    X(42, TfLiteInterpreterOutputTensorIndices)                      \
    X(43, TfLiteInterpreterGetOutputTensor)                          \
    X(44, TfLiteInterpreterGetTensor)                                \
    X(45, TfLiteInterpreterCancel)                                   \
    X(46, TfLiteInterpreterGetSignatureCount)                        \
    X(47, TfLiteInterpreterGetSignatureKey)                          \
    X(48, TfLiteInterpreterGetSignatureRunner)                       \
    X(49, TfLiteSignatureRunnerGetInputCount)                        \
    X(50, TfLiteSignatureRunnerGetInputName)                         \
    X(51, TfLiteSignatureRunnerResizeInputTensor)                    \
    X(52, TfLiteSignatureRunnerAllocateTensors)                      \
    X(53, TfLiteSignatureRunnerGetInputTensor)                       \
    X(54, TfLiteSignatureRunnerInvoke)                               \
    X(55, TfLiteSignatureRunnerGetOutputCount)                       \
    X(56, TfLiteSignatureRunnerGetOutputName)                        \
    X(57, TfLiteSignatureRunnerGetOutputTensor)                      \
    X(58, TfLiteTensorType)                                          \
    X(59, TfLiteTensorNumDims)                                       \
    X(60, TfLiteTensorDim)                                           \
    X(61, TfLiteTensorByteSize)                                      \
    X(62, TfLiteTensorData)                                          \
    X(63, TfLiteTensorName)                                          \
    X(64, TfLiteTensorQuantizationParams)                            \
    X(65, TfLiteTensorCopyFromBuffer)                                \
    X(66, TfLiteTensorCopyToBuffer)                                  \
    X(67, TfLiteSignatureRunnerDelete)                               \
    X(68, TfLiteIntArrayGetSizeInBytes)                              \
    X(69, TfLiteIntArrayCreate)                                      \
    X(70, TfLiteIntArrayEqual)                                       \
    X(71, TfLiteIntArrayEqualsArray)                                 \
    X(72, TfLiteIntArrayCopy)                                        \
    X(73, TfLiteIntArrayFree)                                        \
    X(74, TfLiteFloatArrayGetSizeInBytes)                            \
    X(75, TfLiteFloatArrayCreate)                                    \
    X(76, TfLiteFloatArrayCopy)                                      \
    X(77, TfLiteFloatArrayFree)                                      \
    X(78, TfLiteTypeGetName)                                         \
    X(79, TfLiteTensorDataFree)                                      \
    X(80, TfLiteQuantizationFree)                                    \
    X(81, TfLiteSparsityFree)                                        \
    X(82, TfLiteTensorFree)                                          \
    X(83, TfLiteTensorReset)                                         \
    X(84, TfLiteTensorCopy)                                          \
    X(85, TfLiteTensorResizeMaybeCopy)                               \
    X(86, TfLiteTensorRealloc)                                       \
    X(87, TfLiteDelegateCreate)                                      \
    X(88, TfLiteOpaqueDelegateCreate)                                \
    X(89, TfLiteOpaqueDelegateDelete)                                \
    X(90, TfLiteOpaqueDelegateGetData)                               \
    X(91, TfLiteTensorGetAllocationStrategy)                         \
    X(92, TfLiteTensorGetBufferAddressStability)                     \
    X(93, TfLiteTensorGetDataStability)                              \
    X(94, TfLiteTensorGetDataKnownStep)                              \
    X(95, TfLiteTensorGetShapeKnownStep)                             \
    X(96, TfLiteOpaqueTensorType)                                    \
    X(97, TfLiteOpaqueTensorNumDims)                                 \
    X(98, TfLiteOpaqueTensorDim)                                     \
    X(99, TfLiteOpaqueTensorGetNumDimsSignature)                     \
    X(100, TfLiteOpaqueTensorGetDimSignature)                        \
    X(101, TfLiteOpaqueTensorIsVariable)                             \
    X(102, TfLiteOpaqueTensorByteSize)                               \
    X(103, TfLiteOpaqueTensorData)                                   \
    X(104, TfLiteOpaqueTensorGetAllocationType)                      \
    X(105, TfLiteOpaqueTensorGetAllocationStrategy)                  \
    X(106, TfLiteOpaqueTensorGetBufferAddressStability)              \
    X(107, TfLiteOpaqueTensorGetDataStability)                       \
    X(108, TfLiteOpaqueTensorGetDataKnownStep)                       \
    X(109, TfLiteOpaqueTensorGetShapeKnownStep)                      \
    X(110, TfLiteOpaqueTensorName)                                   \
    X(111, TfLiteOpaqueTensorGetQuantization)                        \
    X(112, TfLiteOpaqueTensorGetQuantizationParams)                  \
    X(113, TfLiteOpaqueTensorCopyFromBuffer)                         \
    X(114, TfLiteOpaqueTensorCopyToBuffer)                           \
    X(115, TfLiteOpaqueTensorGetStringCount)                         \
    X(116, TfLiteOpaqueTensorGetString)                              \
    X(117, TfLiteOpaqueTensorWriteStrings)                           \
    X(118, TfLiteOpaqueTensorWriteString)                            \
    X(119, TfLiteOpaqueTensorBuilderCreate)                          \
    X(120, TfLiteOpaqueTensorBuilderDelete)                          \
    X(121, TfLiteOpaqueTensorBuilderSetType)                         \
    X(122, TfLiteOpaqueTensorBuilderSetData)                         \
    X(123, TfLiteOpaqueTensorBuilderSetAllocationType)               \
    X(124, TfLiteOpaqueTensorBuilderSetQuantizationParams)           \
    X(125, TfLiteOpaqueTensorBuilderSetQuantization)                 \
    X(126, TfLiteOpaqueTensorSetAllocationTypeToDynamic)             \
    X(127, TfLiteOpaqueNodeGetInput)                                 \
    X(128, TfLiteOpaqueNodeGetOutput)                                \
    X(129, TfLiteOpaqueNodeNumberOfInputs)                           \
    X(130, TfLiteOpaqueNodeNumberOfOutputs)                          \
    X(131, TfLiteOpaqueNodeGetUserData)                              \
    X(132, TfLiteOpaqueNodeGetBuiltinData)                           \
    X(133, TfLiteOpaqueNodeGetCustomInitialData)                     \
    X(134, TfLiteOpaqueNodeInputs)                                   \
    X(135, TfLiteOpaqueNodeOutputs)                                  \
    X(136, TfLiteOpaqueNodeSetTemporaries)                           \
    X(137, TfLiteOpaqueNodeTemporaries)                              \
    X(138, TfLiteOpaqueNodeGetInputTensorIndex)                      \
    X(139, TfLiteOpaqueNodeGetOutputTensorIndex)                     \
    X(140, TfLiteOpaqueContextGetExecutionPlan)                      \
    X(141, TfLiteOpaqueContextGetExternalContext)                    \
    X(142, TfLiteOpaqueContextGetNodeAndRegistration)                \
    X(143, TfLiteOpaqueContextReplaceNodeSubsetsWithDelegateKernels) \
    X(144, TfLiteOpaqueContextGetOpaqueTensor)                       \
    X(145, TfLiteOpaqueContextGetInputs)                             \
    X(146, TfLiteOpaqueContextGetOutputs)                            \
    X(147, TfLiteOpaqueContextGetVariables)                          \
    X(148, TfLiteOpaqueContextGetNumNodes)                           \
    X(149, TfLiteOpaqueContextGetNumTensors)                         \
    X(150, TfLiteOpaqueContextGetName)                               \
    X(151, TfLiteOpaqueContextResizeTensor)                          \
    X(152, TfLiteOpaqueContextAcquireSubgraphContext)                \
    X(153, TfLiteOpaqueContextReleaseSubgraphContext)                \
    X(154, TfLiteOpaqueContextMarkSubgraphAsDelegationSkippable)     \
    X(155, TfLiteOpaqueContextGetNodeInitDataMmapInfo)               \
    X(156, TfLiteOpaqueContextAddTensor)                             \
    X(157, TfLiteOpaqueContextGetSizeOfType)                         \
    X(158, TfLiteOpaqueContextGetMetadata)                           \
    X(159, TfLiteOpaqueContextReportError)                           \
    X(160, TfLiteOpaqueContextReportErrorVa)

inline constexpr std::size_t kTfLiteEntryCount = 161;

namespace detail {
#define TAVROLUNE_TFLITEC_POSITION(position, name) position,
inline constexpr std::size_t kEntryPositions[] = {TAVROLUNE_TFLITEC_ENTRIES(TAVROLUNE_TFLITEC_POSITION)};
#undef TAVROLUNE_TFLITEC_POSITION

constexpr bool positions_in_order() {
    for (std::size_t i = 0; i < std::size(kEntryPositions); ++i)
        if (kEntryPositions[i] != i) return false;
    return true;
}
}  // namespace detail

static_assert(std::size(detail::kEntryPositions) == kTfLiteEntryCount, "the table has 161 entries");
static_assert(detail::positions_in_order(), "every entry stands at the position it is listed with");

// The C names in table order.
#define TAVROLUNE_TFLITEC_NAME(position, name) #name,
inline constexpr std::string_view kTfLiteEntryNames[] = {TAVROLUNE_TFLITEC_ENTRIES(TAVROLUNE_TFLITEC_NAME)};
#undef TAVROLUNE_TFLITEC_NAME

// The entries the programs call, at the positions the interface fixes.
static_assert(kTfLiteEntryNames[20] == "TfLiteModelCreate");
static_assert(kTfLiteEntryNames[24] == "TfLiteModelDelete");
static_assert(kTfLiteEntryNames[25] == "TfLiteInterpreterOptionsCreate");
static_assert(kTfLiteEntryNames[27] == "TfLiteInterpreterOptionsDelete");
static_assert(kTfLiteEntryNames[29] == "TfLiteInterpreterOptionsAddDelegate");
static_assert(kTfLiteEntryNames[33] == "TfLiteInterpreterCreate");
static_assert(kTfLiteEntryNames[34] == "TfLiteInterpreterDelete");
static_assert(kTfLiteEntryNames[35] == "TfLiteInterpreterGetInputTensorCount");
static_assert(kTfLiteEntryNames[37] == "TfLiteInterpreterGetInputTensor");
static_assert(kTfLiteEntryNames[39] == "TfLiteInterpreterAllocateTensors");
static_assert(kTfLiteEntryNames[40] == "TfLiteInterpreterInvoke");
static_assert(kTfLiteEntryNames[41] == "TfLiteInterpreterGetOutputTensorCount");
static_assert(kTfLiteEntryNames[43] == "TfLiteInterpreterGetOutputTensor");
static_assert(kTfLiteEntryNames[58] == "TfLiteTensorType");
static_assert(kTfLiteEntryNames[59] == "TfLiteTensorNumDims");
static_assert(kTfLiteEntryNames[60] == "TfLiteTensorDim");
static_assert(kTfLiteEntryNames[61] == "TfLiteTensorByteSize");
static_assert(kTfLiteEntryNames[62] == "TfLiteTensorData");
static_assert(kTfLiteEntryNames[63] == "TfLiteTensorName");
static_assert(kTfLiteEntryNames[64] == "TfLiteTensorQuantizationParams");

// An entry for a C function with a variable argument list (the error-report entry), with the same
// contract as tavrolune::BoundFunction: calling it unresolved stops the program.
template <typename R, typename... Args>
class VariadicFunction {
public:
    using Pointer = R (*)(Args..., ...);

    VariadicFunction()
        : state_(
              tavrolune::LibraryError{tavrolune::LibraryError::Kind::Lookup, std::string("not looked up")}) {}
    VariadicFunction(Pointer p) : state_(p) {}  // NOLINT: tables are filled by assignment
    VariadicFunction(tavrolune::LibraryError e)
        : state_(std::move(e)) {}  // NOLINT: tables are filled by assignment

    static VariadicFunction resolve(const tavrolune::SharedLibrary& library, const char* name) {
        auto found = library.lookup(name);
        if (!found) return VariadicFunction{std::move(found).error()};
        return VariadicFunction{reinterpret_cast<Pointer>(*found)};
    }

    bool resolved() const noexcept { return std::holds_alternative<Pointer>(state_); }
    const tavrolune::LibraryError* lookup_error() const noexcept {
        return std::get_if<tavrolune::LibraryError>(&state_);
    }

    template <typename... Extra>
    R operator()(Args... args, Extra... extra) const {
        if (const Pointer* p = std::get_if<Pointer>(&state_); p != nullptr && *p != nullptr)
            return (*p)(args..., extra...);
        const tavrolune::LibraryError* e = lookup_error();
        tavrolune::fatal("Expected function, got error.: " +
                         (e != nullptr ? e->detailed() : std::string("DlSym { desc: \"null address\" }")));
    }

private:
    std::variant<Pointer, tavrolune::LibraryError> state_;
};

namespace detail {
template <typename F>
struct EntryOf {
    using Type = tavrolune::BoundFunction<F>;
};
template <typename R, typename... Args>
struct EntryOf<R(Args..., ...)> {
    using Type = VariadicFunction<R, Args...>;
};
}  // namespace detail

// The entry type of the C function F: its address or the failure of its lookup.
template <typename F>
using Entry = typename detail::EntryOf<F>::Type;

// The bound TensorFlow Lite C API. One owner, not copyable, only read once built, so calls through
// it may come from any thread. Each entry is named as its C function and called like it; an entry
// whose lookup failed stops the program when called ("Expected function, got error.: DlSym {…}").
// A table made by hand (tests) has no library and entries that were never looked up.
struct TfLiteApi {
// `name` is an identifier here, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVROLUNE_TFLITEC_MEMBER(position, name) Entry<decltype(::name)> name;
    TAVROLUNE_TFLITEC_ENTRIES(TAVROLUNE_TFLITEC_MEMBER)
#undef TAVROLUNE_TFLITEC_MEMBER
    // NOLINTEND(bugprone-macro-parentheses)

    // Declared last, so destroyed first: the library is unloaded before the lookup failures that
    // the entries hold are released.
    std::optional<tavrolune::SharedLibrary> library;
};

// The file names tried, in order: libtensorflow-lite.so.2.<minor>.<patch> for minor 49 down to 1
// and patch 9 down to 0, then libtensorflowlite_c.so, then libtensorflow-lite.so.
inline constexpr std::size_t kTfLiteLibraryNameCount = 492;
// The name of attempt `attempt` (below kTfLiteLibraryNameCount), formed anew at every call.
std::string tflite_library_name(std::size_t attempt);

// Finds the library by trying each name with the dynamic loader (bare name, RTLD_LAZY, so
// LD_LIBRARY_PATH, the program's run path and the loader's cache apply) and binds the table from
// the first that opens; a versioned name is logged at debug level ("Found TFLiteLib: <name>",
// target tflitec_sys). When none opens, the open failure of libtensorflow-lite.so.
tavrolune::Result<std::shared_ptr<const TfLiteApi>, tavrolune::LibraryError> load_tflite_library();

// Looks up every name of the table in table order; never fails: a name that does not resolve keeps its
// lookup failure in its entry.
TfLiteApi load_tflite_symbols(tavrolune::SharedLibrary library);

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
