#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/shared_library.hpp"
#include "tflitec-sys/src/ffi.hpp"

// The TensorFlow Lite C library's API, bound at run time: the table of its C functions and the
// search for the library file that fills it.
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
// The target this binding logs under.
inline constexpr std::string_view kLogTarget = "tflitec_sys";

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

}  // namespace tflitec_sys
