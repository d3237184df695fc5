/*
 * Declares, inside extern "C", the TensorFlow Lite C types and the prototypes of every function
 * the run-time table binds, plus the two entry points of a delegate plug-in. In api.hpp each
 * TfLiteApi member is Entry<decltype(::name)>, so the prototype here is the exact type the
 * looked-up address is taken as and called through. The loader matches by name only, so a wrong
 * parameter or return type shows only when the call runs. The numbered section comments give each
 * group's table positions, which come from TAVROLUNE_TFLITEC_ENTRIES and not from the order of the
 * declarations here. The enumerations and structures that cross the boundary by value must keep
 * the library's numbers and layouts.
 */
#pragma once

// The TensorFlow Lite C API as this binding calls it: the types and the functions of the
// run-time table, declared here from the library's public interface. Nothing is linked against
// these declarations; they give every table entry its exact signature (lib.hpp takes decltype of
// each), and the host build of the library compiles its definitions against them.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

// Status of a call. Values travel as unsigned 32-bit numbers through check_tflite_status.
enum TfLiteStatus : int {
    // The success value; the numbers must equal the library's, since each status comes back from a
    // call as a plain int.
    kTfLiteOk = 0,
    kTfLiteError = 1,
    kTfLiteDelegateError = 2,
    kTfLiteApplicationError = 3,
    kTfLiteDelegateDataNotFound = 4,
    kTfLiteDelegateDataWriteError = 5,
    kTfLiteDelegateDataReadError = 6,
    kTfLiteUnresolvedOps = 7,
    // The status of a run stopped through TfLiteInterpreterCancel, which the options must have
    // allowed with TfLiteInterpreterOptionsEnableCancellation.
    kTfLiteCancelled = 8,
    kTfLiteOutputShapeNotKnown = 9,
};

// Element type of a tensor.
enum TfLiteType : int {
    // What TfLiteTensorType returns is compared against these numbers, so they must follow the
    // library's numbering exactly.
    kTfLiteNoType = 0,
    // Four bytes an element: a 1×224×224×3 float tensor has a TfLiteTensorByteSize of 4 × 150528 =
    // 602112.
    kTfLiteFloat32 = 1,
    kTfLiteInt32 = 2,
    kTfLiteUInt8 = 3,
    kTfLiteInt64 = 4,
    // Strings have no fixed element size, so a string tensor's byte size is not its element count
    // times a width.
    kTfLiteString = 5,
    kTfLiteBool = 6,
    kTfLiteInt16 = 7,
    kTfLiteComplex64 = 8,
    kTfLiteInt8 = 9,
    kTfLiteFloat16 = 10,
    kTfLiteFloat64 = 11,
    kTfLiteComplex128 = 12,
    kTfLiteUInt64 = 13,
    kTfLiteResource = 14,
    kTfLiteVariant = 15,
    kTfLiteUInt32 = 16,
    kTfLiteUInt16 = 17,
    kTfLiteInt4 = 18,
    kTfLiteBFloat16 = 19,
};

// Enumerations that only appear in signatures of entries the programs never call; their values
// are the library's business.
enum TfLiteBuiltinOperator : int {};
// With int fixed as the underlying type, an enumeration without enumerators still holds every int
// value and is passed like an int, so these match the C signatures without naming any value.
enum TfLiteAllocationType : int {};
enum TfLiteAllocationStrategy : int {};
enum TfLiteRunStability : int {};
enum TfLiteRunStep : int {};
enum TfLiteExternalContextType : int {};
enum TfLiteQuantizationType : int {};

// Per-tensor affine quantisation: real = scale * (quantised - zero_point).
struct TfLiteQuantizationParams {
    // For example, scale 0.5 and zero_point 128 turn the stored 130 into 0.5 × (130 − 128) = 1.0.
    float scale;
    // Returned by value by TfLiteTensorQuantizationParams and
    // TfLiteOpaqueTensorGetQuantizationParams, so the field order and types fix the layout the
    // caller reads.
    std::int32_t zero_point;
};

// Quantisation of any kind; params points at a structure that the type selects.
struct TfLiteQuantization {
    // Returned by value from TfLiteOpaqueTensorGetQuantization and passed by value to
    // TfLiteOpaqueTensorBuilderSetQuantization, so the two fields keep the library's order.
    TfLiteQuantizationType type;
    void* params;
};

// Objects owned by the library and reached only through pointers.
struct TfLiteModel;
// Like TfLiteModel above, these are declared and never defined, so they can only be handled
// through pointers: taking their size, copying them or reading a field does not compile, and
// nothing here depends on their layout.
struct TfLiteInterpreterOptions;
struct TfLiteInterpreter;
struct TfLiteTensor;
struct TfLiteContext;
struct TfLiteSignatureRunner;
struct TfLiteOperator;
struct TfLiteIntArray;
struct TfLiteFloatArray;
struct TfLiteSparsity;
struct TfLiteAsyncKernel;
struct TfLiteOpaqueContext;
struct TfLiteOpaqueNode;
struct TfLiteOpaqueTensor;
struct TfLiteOpaqueTensorBuilder;
struct TfLiteOpaqueDelegateBuilder;

// A plain int that TfLiteDelegate's callbacks exchange; the copy callbacks take it by value and
// FreeBufferHandle takes its address.
typedef int TfLiteBufferHandle;  // NOLINT(modernize-use-using): part of a C interface

// A delegate as plug-ins hand it out. Its layout is public because the library fills and calls it
// and TfLiteDelegateCreate returns one by value.
struct TfLiteDelegate {
    // The fields must keep the library's order, types and widths: the structure comes back by
    // value from TfLiteDelegateCreate and the library reads it in place, so a moved or missing
    // field shifts every later one.
    void* data_;
    // Each callback gets the context being delegated and the delegate itself, through which it
    // reaches data_.
    TfLiteStatus (*Prepare)(TfLiteContext* context, TfLiteDelegate* delegate);
    TfLiteStatus (*CopyFromBufferHandle)(TfLiteContext* context, TfLiteDelegate* delegate,
                                         TfLiteBufferHandle buffer_handle, TfLiteTensor* tensor);
    TfLiteStatus (*CopyToBufferHandle)(TfLiteContext* context, TfLiteDelegate* delegate,
                                       TfLiteBufferHandle buffer_handle, TfLiteTensor* tensor);
    void (*FreeBufferHandle)(TfLiteContext* context, TfLiteDelegate* delegate, TfLiteBufferHandle* handle);
    // Sixty-four bits wide; a narrower field would move opaque_delegate_builder and break the
    // layout.
    std::int64_t flags;
    TfLiteOpaqueDelegateBuilder* opaque_delegate_builder;
};
// The opaque delegate of the newer interface is the same object.
typedef TfLiteDelegate TfLiteOpaqueDelegate;  // NOLINT(modernize-use-using): part of a C interface

// A reporter gets the user_data registered with it and a printf-style format whose arguments come
// as a va_list, readable only during the call; formatting it takes the v-forms such as vsnprintf.
typedef void (*TfLiteErrorReporter)(void* user_data, const char* format,
                                    va_list args);  // NOLINT: C interface

// 0-16: operators.
TfLiteOperator* TfLiteOperatorCreate(TfLiteBuiltinOperator builtin_code, const char* custom_name, int version,
                                     void* user_data);
void TfLiteOperatorDelete(TfLiteOperator* registration);
TfLiteBuiltinOperator TfLiteOperatorGetBuiltInCode(const TfLiteOperator* registration);
const char* TfLiteOperatorGetCustomName(const TfLiteOperator* registration);
int TfLiteOperatorGetVersion(const TfLiteOperator* registration);
void* TfLiteOperatorGetUserData(const TfLiteOperator* registration);
// The WithData setters take callbacks whose first parameter is a void* user_data and return a
// TfLiteStatus, while the plain setters return nothing; TfLiteOperatorCreate takes a user_data and
// TfLiteOperatorGetUserData returns one.
void TfLiteOperatorSetInit(TfLiteOperator* registration,
                           void* (*init)(TfLiteOpaqueContext* context, const char* buffer, size_t length));
TfLiteStatus TfLiteOperatorSetInitWithData(TfLiteOperator* registration,
                                           void* (*init)(void* user_data, TfLiteOpaqueContext* context,
                                                         const char* buffer, size_t length));
void TfLiteOperatorSetFree(TfLiteOperator* registration,
                           void (*free)(TfLiteOpaqueContext* context, void* data));
TfLiteStatus TfLiteOperatorSetFreeWithData(TfLiteOperator* registration,
                                           void (*free)(void* user_data, TfLiteOpaqueContext* context,
                                                        void* data));
void TfLiteOperatorSetPrepare(TfLiteOperator* registration,
                              TfLiteStatus (*prepare)(TfLiteOpaqueContext* context, TfLiteOpaqueNode* node));
TfLiteStatus TfLiteOperatorSetPrepareWithData(TfLiteOperator* registration,
                                              TfLiteStatus (*prepare)(void* user_data,
                                                                      TfLiteOpaqueContext* context,
                                                                      TfLiteOpaqueNode* node));
void TfLiteOperatorSetInvoke(TfLiteOperator* registration,
                             TfLiteStatus (*invoke)(TfLiteOpaqueContext* context, TfLiteOpaqueNode* node));
TfLiteStatus TfLiteOperatorSetInvokeWithData(TfLiteOperator* registration,
                                             TfLiteStatus (*invoke)(void* user_data,
                                                                    TfLiteOpaqueContext* context,
                                                                    TfLiteOpaqueNode* node));
void TfLiteOperatorSetAsyncKernel(TfLiteOperator* registration,
                                  TfLiteAsyncKernel* (*async_kernel)(TfLiteOpaqueContext* context,
                                                                     TfLiteOpaqueNode* node));
TfLiteStatus TfLiteOperatorSetAsyncKernelWithData(
    TfLiteOperator* registration,
    TfLiteAsyncKernel* (*async_kernel)(void* user_data, TfLiteOpaqueContext* context,
                                       TfLiteOpaqueNode* node));
void TfLiteOperatorSetInplaceOperator(TfLiteOperator* registration, std::uint64_t inplace_operator);

// 17-19: versions.
const char* TfLiteVersion(void);
const char* TfLiteExtensionApisVersion(void);
int TfLiteSchemaVersion(void);

// 20-24: models.
TfLiteModel* TfLiteModelCreate(const void* model_data, size_t model_size);
// Pairs a reporter with a user_data as TfLiteInterpreterOptionsSetErrorReporter does; the reporter
// type passes that user_data back as its first argument.
TfLiteModel* TfLiteModelCreateWithErrorReporter(const void* model_data, size_t model_size,
                                                TfLiteErrorReporter reporter, void* user_data);
// Takes a file system path as a C string, whereas TfLiteModelCreate takes the model's bytes and
// their size.
TfLiteModel* TfLiteModelCreateFromFile(const char* model_path);
TfLiteModel* TfLiteModelCreateFromFileWithErrorReporter(const char* model_path, TfLiteErrorReporter reporter,
                                                        void* user_data);
void TfLiteModelDelete(TfLiteModel* model);

// 25-32: interpreter options.
TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void);
// Makes a separate options object from an existing one; each is released through
// TfLiteInterpreterOptionsDelete.
TfLiteInterpreterOptions* TfLiteInterpreterOptionsCopy(const TfLiteInterpreterOptions* from);
void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options);
void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, std::int32_t num_threads);
// TfLiteOpaqueDelegate is a typedef of TfLiteDelegate, so the pointer
// tflite_plugin_create_delegate returns can be passed here as it is.
void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions* options, TfLiteOpaqueDelegate* delegate);
void TfLiteInterpreterOptionsSetErrorReporter(TfLiteInterpreterOptions* options, TfLiteErrorReporter reporter,
                                              void* user_data);
void TfLiteInterpreterOptionsAddOperator(TfLiteInterpreterOptions* options, TfLiteOperator* registration);
// Unlike the other option setters, this one returns a status.
TfLiteStatus TfLiteInterpreterOptionsEnableCancellation(TfLiteInterpreterOptions* options, bool enable);

// 33-48: interpreters.
TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model,
                                           const TfLiteInterpreterOptions* optional_options);
void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter);
// Input positions run from 0 to this count minus one and are what TfLiteInterpreterGetInputTensor
// takes; they are not the interpreter-wide tensor indices that TfLiteInterpreterInputTensorIndices
// lists and TfLiteInterpreterGetTensor takes.
std::int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter);
const int* TfLiteInterpreterInputTensorIndices(const TfLiteInterpreter* interpreter);
TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter, std::int32_t input_index);
TfLiteStatus TfLiteInterpreterResizeInputTensor(TfLiteInterpreter* interpreter, std::int32_t input_index,
                                                const int* input_dims, std::int32_t input_dims_size);
TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter);
TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter);
std::int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter);
const int* TfLiteInterpreterOutputTensorIndices(const TfLiteInterpreter* interpreter);
// Outputs come back const, matching TfLiteTensorCopyToBuffer, which reads a const tensor, while
// inputs come back mutable for TfLiteTensorCopyFromBuffer.
const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter,
                                                     std::int32_t output_index);
TfLiteTensor* TfLiteInterpreterGetTensor(const TfLiteInterpreter* interpreter, int index);
// Takes a const interpreter, so code that holds one only for reading can still call it.
TfLiteStatus TfLiteInterpreterCancel(const TfLiteInterpreter* interpreter);
std::int32_t TfLiteInterpreterGetSignatureCount(const TfLiteInterpreter* interpreter);
const char* TfLiteInterpreterGetSignatureKey(const TfLiteInterpreter* interpreter,
                                             std::int32_t signature_index);
// Looks a runner up by a key as TfLiteInterpreterGetSignatureKey reports it; the runner is
// released through TfLiteSignatureRunnerDelete, at position 67.
TfLiteSignatureRunner* TfLiteInterpreterGetSignatureRunner(const TfLiteInterpreter* interpreter,
                                                           const char* signature_key);

// 49-57: signature runners.
size_t TfLiteSignatureRunnerGetInputCount(const TfLiteSignatureRunner* signature_runner);
// Takes a signed 32-bit position while the counts come back as size_t, so a caller converts
// between them.
const char* TfLiteSignatureRunnerGetInputName(const TfLiteSignatureRunner* signature_runner,
                                              std::int32_t input_index);
TfLiteStatus TfLiteSignatureRunnerResizeInputTensor(TfLiteSignatureRunner* signature_runner,
                                                    const char* input_name, const int* input_dims,
                                                    std::int32_t input_dims_size);
TfLiteStatus TfLiteSignatureRunnerAllocateTensors(TfLiteSignatureRunner* signature_runner);
// Signature runners name tensors by the strings GetInputName and GetOutputName return, where
// interpreters use positions.
TfLiteTensor* TfLiteSignatureRunnerGetInputTensor(TfLiteSignatureRunner* signature_runner,
                                                  const char* input_name);
TfLiteStatus TfLiteSignatureRunnerInvoke(TfLiteSignatureRunner* signature_runner);
size_t TfLiteSignatureRunnerGetOutputCount(const TfLiteSignatureRunner* signature_runner);
const char* TfLiteSignatureRunnerGetOutputName(const TfLiteSignatureRunner* signature_runner,
                                               std::int32_t output_index);
const TfLiteTensor* TfLiteSignatureRunnerGetOutputTensor(const TfLiteSignatureRunner* signature_runner,
                                                         const char* output_name);

// 58-67: tensors.
TfLiteType TfLiteTensorType(const TfLiteTensor* tensor);
std::int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor);
// dim_index runs from 0 to TfLiteTensorNumDims minus one; a 1×224×224×3 tensor has four
// dimensions, and index 3 gives 3.
std::int32_t TfLiteTensorDim(const TfLiteTensor* tensor, std::int32_t dim_index);
size_t TfLiteTensorByteSize(const TfLiteTensor* tensor);
// Returns a mutable pointer even for a const tensor.
void* TfLiteTensorData(const TfLiteTensor* tensor);
const char* TfLiteTensorName(const TfLiteTensor* tensor);
TfLiteQuantizationParams TfLiteTensorQuantizationParams(const TfLiteTensor* tensor);
// Both copy calls take the buffer's size in bytes alongside it and return a status.
TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor* tensor, const void* input_data, size_t input_data_size);
TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor* output_tensor, void* output_data,
                                      size_t output_data_size);
// Grouped here because the table puts it at position 67; the order of declarations in this file
// has no effect on the table, which takes its order from TAVROLUNE_TFLITEC_ENTRIES.
void TfLiteSignatureRunnerDelete(TfLiteSignatureRunner* signature_runner);

// 68-86: arrays, type names and tensor memory.
size_t TfLiteIntArrayGetSizeInBytes(int size);
TfLiteIntArray* TfLiteIntArrayCreate(int size);
int TfLiteIntArrayEqual(const TfLiteIntArray* a, const TfLiteIntArray* b);
int TfLiteIntArrayEqualsArray(const TfLiteIntArray* a, int b_size, const int b_data[]);
TfLiteIntArray* TfLiteIntArrayCopy(const TfLiteIntArray* src);
void TfLiteIntArrayFree(TfLiteIntArray* a);
// Returns int where TfLiteIntArrayGetSizeInBytes returns size_t; decltype takes each return type
// as written, so the two must stay as the library declares them.
int TfLiteFloatArrayGetSizeInBytes(int size);
TfLiteFloatArray* TfLiteFloatArrayCreate(int size);
TfLiteFloatArray* TfLiteFloatArrayCopy(const TfLiteFloatArray* src);
void TfLiteFloatArrayFree(TfLiteFloatArray* a);
const char* TfLiteTypeGetName(TfLiteType type);
void TfLiteTensorDataFree(TfLiteTensor* t);
void TfLiteQuantizationFree(TfLiteQuantization* quantization);
void TfLiteSparsityFree(TfLiteSparsity* sparsity);
void TfLiteTensorFree(TfLiteTensor* t);
void TfLiteTensorReset(TfLiteType type, const char* name, TfLiteIntArray* dims,
                       TfLiteQuantizationParams quantization, char* buffer, size_t size,
                       TfLiteAllocationType allocation_type, const void* allocation, bool is_variable,
                       TfLiteTensor* tensor);
TfLiteStatus TfLiteTensorCopy(const TfLiteTensor* src, TfLiteTensor* dst);
TfLiteStatus TfLiteTensorResizeMaybeCopy(size_t num_bytes, TfLiteTensor* tensor, bool preserve_data);
TfLiteStatus TfLiteTensorRealloc(size_t num_bytes, TfLiteTensor* tensor);

// 87-95: delegates and tensor stability.
TfLiteDelegate TfLiteDelegateCreate(void);
// Builds an opaque delegate from a builder that stays incomplete here; TfLiteOpaqueDelegateDelete
// releases it.
TfLiteOpaqueDelegate* TfLiteOpaqueDelegateCreate(const TfLiteOpaqueDelegateBuilder* opaque_delegate_builder);
void TfLiteOpaqueDelegateDelete(TfLiteOpaqueDelegate* delegate);
void* TfLiteOpaqueDelegateGetData(const TfLiteOpaqueDelegate* delegate);
TfLiteAllocationStrategy TfLiteTensorGetAllocationStrategy(const TfLiteTensor* t);
TfLiteRunStability TfLiteTensorGetBufferAddressStability(const TfLiteTensor* t);
TfLiteRunStability TfLiteTensorGetDataStability(const TfLiteTensor* t);
TfLiteRunStep TfLiteTensorGetDataKnownStep(const TfLiteTensor* t);
TfLiteRunStep TfLiteTensorGetShapeKnownStep(const TfLiteTensor* t);

// 96-126: opaque tensors and tensor builders.
TfLiteType TfLiteOpaqueTensorType(const TfLiteOpaqueTensor* opaque_tensor);
std::int32_t TfLiteOpaqueTensorNumDims(const TfLiteOpaqueTensor* opaque_tensor);
std::int32_t TfLiteOpaqueTensorDim(const TfLiteOpaqueTensor* opaque_tensor, std::int32_t dim_index);
// The signature queries answer through out-parameters and return a status, where
// TfLiteOpaqueTensorNumDims returns the count directly.
TfLiteStatus TfLiteOpaqueTensorGetNumDimsSignature(const TfLiteOpaqueTensor* opaque_tensor,
                                                   std::int32_t* num_dims);
TfLiteStatus TfLiteOpaqueTensorGetDimSignature(const TfLiteOpaqueTensor* opaque_tensor,
                                               std::int32_t dim_index, std::int32_t* dim_length);
int TfLiteOpaqueTensorIsVariable(const TfLiteOpaqueTensor* opaque_tensor);
size_t TfLiteOpaqueTensorByteSize(const TfLiteOpaqueTensor* opaque_tensor);
void* TfLiteOpaqueTensorData(const TfLiteOpaqueTensor* opaque_tensor);
TfLiteAllocationType TfLiteOpaqueTensorGetAllocationType(const TfLiteOpaqueTensor* opaque_tensor);
TfLiteAllocationStrategy TfLiteOpaqueTensorGetAllocationStrategy(const TfLiteOpaqueTensor* t);
TfLiteRunStability TfLiteOpaqueTensorGetBufferAddressStability(const TfLiteOpaqueTensor* t);
TfLiteRunStability TfLiteOpaqueTensorGetDataStability(const TfLiteOpaqueTensor* t);
TfLiteRunStep TfLiteOpaqueTensorGetDataKnownStep(const TfLiteOpaqueTensor* t);
TfLiteRunStep TfLiteOpaqueTensorGetShapeKnownStep(const TfLiteOpaqueTensor* t);
const char* TfLiteOpaqueTensorName(const TfLiteOpaqueTensor* opaque_tensor);
TfLiteQuantization TfLiteOpaqueTensorGetQuantization(const TfLiteOpaqueTensor* opaque_tensor);
TfLiteQuantizationParams TfLiteOpaqueTensorGetQuantizationParams(const TfLiteOpaqueTensor* opaque_tensor);
TfLiteStatus TfLiteOpaqueTensorCopyFromBuffer(TfLiteOpaqueTensor* opaque_tensor, const void* input_data,
                                              size_t input_data_size);
TfLiteStatus TfLiteOpaqueTensorCopyToBuffer(const TfLiteOpaqueTensor* opaque_tensor, void* output_data,
                                            size_t output_data_size);
int TfLiteOpaqueTensorGetStringCount(const TfLiteOpaqueTensor* tensor);
// str and len are out-parameters filled for the string at index, which runs up to
// TfLiteOpaqueTensorGetStringCount minus one.
TfLiteStatus TfLiteOpaqueTensorGetString(const TfLiteOpaqueTensor* tensor, int index, const char** str,
                                         int* len);
// str_n_len holds one length per entry of str_array, str_array_len entries in all.
TfLiteStatus TfLiteOpaqueTensorWriteStrings(TfLiteOpaqueTensor* tensor, const char* const* str_array,
                                            int str_array_len, const int* str_n_len);
TfLiteStatus TfLiteOpaqueTensorWriteString(TfLiteOpaqueTensor* tensor, const char* str, int len);
TfLiteOpaqueTensorBuilder* TfLiteOpaqueTensorBuilderCreate(void);
void TfLiteOpaqueTensorBuilderDelete(TfLiteOpaqueTensorBuilder* builder);
// Each setter returns a builder pointer, so settings can be chained before
// TfLiteOpaqueContextAddTensor.
TfLiteOpaqueTensorBuilder* TfLiteOpaqueTensorBuilderSetType(TfLiteOpaqueTensorBuilder* builder,
                                                            TfLiteType type);
TfLiteOpaqueTensorBuilder* TfLiteOpaqueTensorBuilderSetData(TfLiteOpaqueTensorBuilder* builder, void* data);
TfLiteOpaqueTensorBuilder* TfLiteOpaqueTensorBuilderSetAllocationType(TfLiteOpaqueTensorBuilder* builder,
                                                                      TfLiteAllocationType allocation_type);
TfLiteOpaqueTensorBuilder* TfLiteOpaqueTensorBuilderSetQuantizationParams(TfLiteOpaqueTensorBuilder* builder,
                                                                          TfLiteQuantizationParams params);
TfLiteOpaqueTensorBuilder* TfLiteOpaqueTensorBuilderSetQuantization(TfLiteOpaqueTensorBuilder* builder,
                                                                    TfLiteQuantization quantization);
void TfLiteOpaqueTensorSetAllocationTypeToDynamic(TfLiteOpaqueTensor* tensor);

// 127-139: opaque nodes.
const TfLiteOpaqueTensor* TfLiteOpaqueNodeGetInput(const TfLiteOpaqueContext* opaque_context,
                                                   const TfLiteOpaqueNode* opaque_node, int index);
// Output lookup needs a non-const context, unlike TfLiteOpaqueNodeGetInput, because it returns a
// mutable tensor.
TfLiteOpaqueTensor* TfLiteOpaqueNodeGetOutput(TfLiteOpaqueContext* opaque_context,
                                              const TfLiteOpaqueNode* opaque_node, int index);
int TfLiteOpaqueNodeNumberOfInputs(const TfLiteOpaqueNode* opaque_node);
int TfLiteOpaqueNodeNumberOfOutputs(const TfLiteOpaqueNode* opaque_node);
void* TfLiteOpaqueNodeGetUserData(const TfLiteOpaqueNode* opaque_node);
void* TfLiteOpaqueNodeGetBuiltinData(const TfLiteOpaqueNode* opaque_node);
TfLiteStatus TfLiteOpaqueNodeGetCustomInitialData(const TfLiteOpaqueNode* opaque_node, const void** init_data,
                                                  int* size);
// Both report an array of tensor indices and its length through out-parameters.
TfLiteStatus TfLiteOpaqueNodeInputs(const TfLiteOpaqueNode* opaque_node, const int** inputs, int* num_inputs);
TfLiteStatus TfLiteOpaqueNodeOutputs(const TfLiteOpaqueNode* opaque_node, const int** outputs,
                                     int* num_outputs);
TfLiteStatus TfLiteOpaqueNodeSetTemporaries(TfLiteOpaqueNode* opaque_node, const int* temporaries,
                                            int num_temporaries);
TfLiteStatus TfLiteOpaqueNodeTemporaries(const TfLiteOpaqueNode* opaque_node, const int** temporaries,
                                         int* num_temporaries);
int TfLiteOpaqueNodeGetInputTensorIndex(const TfLiteOpaqueNode* opaque_node, int index_of_input);
int TfLiteOpaqueNodeGetOutputTensorIndex(const TfLiteOpaqueNode* opaque_node, int index_of_output);

// 140-160: opaque contexts.
TfLiteStatus TfLiteOpaqueContextGetExecutionPlan(TfLiteOpaqueContext* opaque_context,
                                                 TfLiteIntArray** execution_plan);
TfLiteStatus TfLiteOpaqueContextGetExternalContext(TfLiteOpaqueContext* opaque_context,
                                                   void** external_context, TfLiteExternalContextType type);
TfLiteStatus TfLiteOpaqueContextGetNodeAndRegistration(TfLiteOpaqueContext* opaque_context, int node_index,
                                                       TfLiteOpaqueNode** node,
                                                       TfLiteOperator** registration_external);
TfLiteStatus TfLiteOpaqueContextReplaceNodeSubsetsWithDelegateKernels(TfLiteOpaqueContext* opaque_context,
                                                                      TfLiteOperator* registration_external,
                                                                      const TfLiteIntArray* nodes_to_replace,
                                                                      TfLiteOpaqueDelegate* opaque_delegate);
TfLiteOpaqueTensor* TfLiteOpaqueContextGetOpaqueTensor(const TfLiteOpaqueContext* opaque_context, int index);
TfLiteStatus TfLiteOpaqueContextGetInputs(const TfLiteOpaqueContext* opaque_context, const int** inputs,
                                          int* num_inputs);
TfLiteStatus TfLiteOpaqueContextGetOutputs(const TfLiteOpaqueContext* opaque_context, const int** outputs,
                                           int* num_outputs);
TfLiteStatus TfLiteOpaqueContextGetVariables(const TfLiteOpaqueContext* opaque_context, const int** variables,
                                             int* num_variables);
size_t TfLiteOpaqueContextGetNumNodes(const TfLiteOpaqueContext* opaque_context);
size_t TfLiteOpaqueContextGetNumTensors(const TfLiteOpaqueContext* opaque_context);
const char* TfLiteOpaqueContextGetName(const TfLiteOpaqueContext* opaque_context);
TfLiteStatus TfLiteOpaqueContextResizeTensor(TfLiteOpaqueContext* context, TfLiteOpaqueTensor* tensor,
                                             TfLiteIntArray* new_size);
TfLiteStatus TfLiteOpaqueContextAcquireSubgraphContext(TfLiteOpaqueContext* opaque_context,
                                                       int subgraph_index,
                                                       TfLiteOpaqueContext** acquired_opaque_context);
TfLiteStatus TfLiteOpaqueContextReleaseSubgraphContext(TfLiteOpaqueContext* opaque_context,
                                                       int subgraph_index);
TfLiteStatus TfLiteOpaqueContextMarkSubgraphAsDelegationSkippable(TfLiteOpaqueContext* opaque_context,
                                                                  int subgraph_index);
TfLiteStatus TfLiteOpaqueContextGetNodeInitDataMmapInfo(const TfLiteOpaqueContext* context,
                                                        const TfLiteOpaqueNode* node, int* fd,
                                                        std::int64_t* custom_initial_data_offset_in_file,
                                                        std::int64_t* custom_initial_data_size);
TfLiteStatus TfLiteOpaqueContextAddTensor(TfLiteOpaqueContext* context, TfLiteOpaqueTensorBuilder* builder,
                                          int* new_tensor_index);
TfLiteStatus TfLiteOpaqueContextGetSizeOfType(TfLiteOpaqueContext* context, TfLiteType type, size_t* bytes);
TfLiteStatus TfLiteOpaqueContextGetMetadata(TfLiteOpaqueContext* context, const char* name, const char** ptr,
                                            size_t* bytes);
// The only variadic entry: EntryOf in api.hpp matches the R(Args..., ...) form and makes its table
// member a VariadicFunction rather than a BoundFunction.
void TfLiteOpaqueContextReportError(TfLiteOpaqueContext* opaque_context, const char* format, ...);
// Takes its arguments as a va_list, so its entry is an ordinary BoundFunction.
void TfLiteOpaqueContextReportErrorVa(TfLiteOpaqueContext* opaque_context, const char* format, va_list vlist);

// The two entry points of an external delegate plug-in (looked up by name, never linked).
TfLiteDelegate* tflite_plugin_create_delegate(const char* const* options_keys,
                                              const char* const* options_values, size_t num_options,
                                              void (*report_error)(const char*));
// These two are not in TAVROLUNE_TFLITEC_ENTRIES, so TfLiteApi has no member for them; the
// declarations only give their signatures.
void tflite_plugin_destroy_delegate(TfLiteDelegate* delegate);

}  // extern "C"
