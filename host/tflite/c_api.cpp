// The C API of the host TensorFlow Lite library: models over caller-owned bytes (verified, read in
// place), interpreter options with delegates, and interpreters built from the model's first
// subgraph. The entries the detection program calls are all here, with a few cheap companions;
// the rest of the table's names are not exported, and the binding keeps their lookup failures.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "host/tflite/graph.hpp"
#include "host/tflite/spy.hpp"

namespace {

using host_tflite::element_count;
using host_tflite::type_size;

// A schema value not listed in the switch falls through to kTfLiteNoType instead of failing.
TfLiteType tensor_type(tflite_schema::TensorType type) {
    switch (type) {
        case tflite_schema::TensorType::FLOAT32:
            return kTfLiteFloat32;
        case tflite_schema::TensorType::FLOAT16:
            return kTfLiteFloat16;
        case tflite_schema::TensorType::INT32:
            return kTfLiteInt32;
        case tflite_schema::TensorType::UINT8:
            return kTfLiteUInt8;
        case tflite_schema::TensorType::INT64:
            return kTfLiteInt64;
        case tflite_schema::TensorType::STRING:
            return kTfLiteString;
        case tflite_schema::TensorType::BOOL:
            return kTfLiteBool;
        case tflite_schema::TensorType::INT16:
            return kTfLiteInt16;
        case tflite_schema::TensorType::COMPLEX64:
            return kTfLiteComplex64;
        case tflite_schema::TensorType::INT8:
            return kTfLiteInt8;
        case tflite_schema::TensorType::FLOAT64:
            return kTfLiteFloat64;
        case tflite_schema::TensorType::COMPLEX128:
            return kTfLiteComplex128;
        case tflite_schema::TensorType::UINT64:
            return kTfLiteUInt64;
        case tflite_schema::TensorType::RESOURCE:
            return kTfLiteResource;
        case tflite_schema::TensorType::VARIANT:
            return kTfLiteVariant;
        case tflite_schema::TensorType::UINT32:
            return kTfLiteUInt32;
        case tflite_schema::TensorType::UINT16:
            return kTfLiteUInt16;
        case tflite_schema::TensorType::INT4:
            return kTfLiteInt4;
        case tflite_schema::TensorType::BFLOAT16:
            return kTfLiteBFloat16;
    }
    return kTfLiteNoType;
}

// 64-bit FNV-1a over the model bytes. It is computed only when the spy is enabled: once at model
// creation and again at interpreter deletion, to tell whether the bytes changed in between.
std::uint64_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// Wraps the caller's buffer without copying it. Interpreters built from the model read their
// constants from those bytes, so the bytes must stay alive and unchanged while either is in use.
// Null, empty, unverifiable or subgraph-less buffers give null.
TfLiteModel* create_model(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) return nullptr;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The verifier refuses buffers of 2 GiB or more; so does this library.
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
    // The verifier checks that every offset lies inside the buffer before GetModel walks it, so
    // corrupt bytes are refused here.
    flatbuffers::Verifier verifier(bytes, size);
    if (!tflite_schema::VerifyModelBuffer(verifier)) return nullptr;
    const tflite_schema::Model* root = tflite_schema::GetModel(bytes);
    // build_interpreter takes subgraph 0, so a model without one is refused up front.
    if (root->subgraphs() == nullptr || root->subgraphs()->size() == 0) return nullptr;
    auto* model = new TfLiteModel;
    model->data = bytes;
    model->size = size;
    model->root = root;
    if (host_tflite::spy::enabled()) model->checksum = checksum(bytes, size);
    return model;
}

// A union whose type is set may still lack its table (the verifier lets that pass): such an
// operator keeps the default options.
host_tflite::NodeOptions node_options(const tflite_schema::Operator& op) {
    // The branch is picked by which union table is present. Each branch copies only the fields
    // that kind of operator has, and every other operator keeps the defaults.
    host_tflite::NodeOptions o;
    if (const auto* c = op.builtin_options_as_Conv2DOptions()) {
        o.padding = c->padding();
        o.stride_w = c->stride_w();
        o.stride_h = c->stride_h();
        o.dilation_w = c->dilation_w_factor();
        o.dilation_h = c->dilation_h_factor();
        o.activation = c->fused_activation_function();
    } else if (const auto* d = op.builtin_options_as_DepthwiseConv2DOptions()) {
        o.padding = d->padding();
        o.stride_w = d->stride_w();
        o.stride_h = d->stride_h();
        o.depth_multiplier = d->depth_multiplier();
        o.dilation_w = d->dilation_w_factor();
        o.dilation_h = d->dilation_h_factor();
        o.activation = d->fused_activation_function();
    } else if (const auto* p = op.builtin_options_as_Pool2DOptions()) {
        o.padding = p->padding();
        o.stride_w = p->stride_w();
        o.stride_h = p->stride_h();
        o.filter_w = p->filter_width();
        o.filter_h = p->filter_height();
        o.activation = p->fused_activation_function();
    } else if (const auto* c2 = op.builtin_options_as_ConcatenationOptions()) {
        o.axis = c2->axis();
        o.activation = c2->fused_activation_function();
    } else if (const auto* a = op.builtin_options_as_AddOptions()) {
        o.activation = a->fused_activation_function();
    } else if (const auto* m = op.builtin_options_as_MulOptions()) {
        o.activation = m->fused_activation_function();
    } else if (const auto* dv = op.builtin_options_as_DivOptions()) {
        o.activation = dv->fused_activation_function();
    } else if (const auto* r = op.builtin_options_as_ReshapeOptions()) {
        // Reshape's new_shape is copied only when the table has one; otherwise it stays empty.
        if (const auto* shape = r->new_shape()) o.new_shape.assign(shape->begin(), shape->end());
    }
    return o;
}

// Copies a schema index list into ints; a missing list gives an empty vector, e.g. for an operator
// with no outputs field.
template <typename T>
std::vector<int> indices(const flatbuffers::Vector<T>* list) {
    if (list == nullptr) return {};
    return std::vector<int>(list->begin(), list->end());
}

// Builds the tensors and nodes of subgraph 0; constants keep pointing into the model's bytes.
std::unique_ptr<TfLiteInterpreter> build_interpreter(const TfLiteModel& model) {
    const tflite_schema::Model& root = *model.root;
    // Checked again because any TfLiteModel can reach here, not only one made by create_model.
    if (root.subgraphs() == nullptr || root.subgraphs()->size() == 0) return nullptr;
    const tflite_schema::SubGraph& graph = *root.subgraphs()->Get(0);
    auto interpreter = std::make_unique<TfLiteInterpreter>();
    const auto* tensors = graph.tensors();
    // A subgraph without a tensors table gives an interpreter with no tensors.
    const std::size_t count = tensors != nullptr ? tensors->size() : 0;
    interpreter->tensors.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const tflite_schema::Tensor& t = *tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
        TfLiteTensor& out = interpreter->tensors[i];
        out.type = tensor_type(t.type());
        if (t.name() != nullptr) out.name = t.name()->str();
        if (t.shape() != nullptr) out.dims.assign(t.shape()->begin(), t.shape()->end());
        // Any negative dimension, such as -1 for a run-time batch size, makes creation fail for
        // the whole model.
        for (const std::int32_t d : out.dims)
            if (d < 0) return nullptr;  // shapes only known at run time are not supported
        if (const auto* q = t.quantization();
            q != nullptr && q->scale() != nullptr && q->scale()->size() > 0) {
            out.scales.assign(q->scale()->begin(), q->scale()->end());
            if (q->zero_point() != nullptr)
                for (const std::int64_t z : *q->zero_point())
                    out.zero_points.push_back(static_cast<std::int32_t>(z));
            // Zero points are padded with 0 or cut to the number of scales. 3 scales and one zero
            // point z give {z, 0, 0}; 1 scale and 3 zero points keep only the first.
            out.zero_points.resize(out.scales.size(), 0);
            out.quantized_dimension = q->quantized_dimension();
        }
        const auto* buffers = root.buffers();
        // Buffer index 0 and out-of-range indices count as no data. A tensor is constant only if
        // its buffer has bytes; the rest are left for allocation to fill.
        if (t.buffer() != 0 && buffers != nullptr && t.buffer() < buffers->size()) {
            const auto* data = buffers->Get(t.buffer())->data();
            if (data != nullptr && data->size() > 0) {
                out.constant = true;
                // Constants are read in place, never written through these pointers.
                out.data = const_cast<std::uint8_t*>(data->data());
                out.bytes = data->size();
            }
        }
    }
    interpreter->inputs = indices(graph.inputs());
    interpreter->outputs = indices(graph.outputs());
    // Graph inputs and outputs must be valid tensor indices, because tensor_at indexes tensors
    // with them without checking again.
    for (const int index : interpreter->inputs)
        if (index < 0 || static_cast<std::size_t>(index) >= count) return nullptr;
    for (const int index : interpreter->outputs)
        if (index < 0 || static_cast<std::size_t>(index) >= count) return nullptr;
    if (const auto* ops = graph.operators()) {
        const auto* codes = root.operator_codes();
        for (const tflite_schema::Operator* op : *ops) {
            host_tflite::Node node;
            // An opcode index that names no entry of operator_codes refuses the whole interpreter.
            if (codes == nullptr || op->opcode_index() >= codes->size()) return nullptr;
            const tflite_schema::OperatorCode& code = *codes->Get(op->opcode_index());
            // Taking the larger of the two code fields means a model that fills only one of them,
            // with the other at 0, still yields its code.
            node.code = std::max<std::int32_t>(code.deprecated_builtin_code(),
                                               static_cast<std::int32_t>(code.builtin_code()));
            // custom is set whenever a custom code string is present, whatever the builtin code
            // says.
            node.custom = code.custom_code() != nullptr;
            node.inputs = indices(op->inputs());
            node.outputs = indices(op->outputs());
            node.options = node_options(*op);
            interpreter->nodes.push_back(std::move(node));
        }
    }
    // The context points back at its interpreter, so a delegate's Prepare, which is given only the
    // context, can reach the graph.
    interpreter->context.interpreter = interpreter.get();
    // The interpreter records the bytes and checksum itself, so TfLiteInterpreterDelete can check
    // them without the model.
    interpreter->model_data = model.data;
    interpreter->model_size = model.size;
    interpreter->model_checksum = model.checksum;
    return interpreter;
}

// index is a position in the inputs or outputs list, not a tensor index: output position 0 gives
// the tensor named by outputs[0]. A null interpreter or an out-of-range position gives null.
TfLiteTensor* tensor_at(const TfLiteInterpreter* interpreter, const std::vector<int>& list,
                        std::int32_t index) {
    if (interpreter == nullptr || index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
    // The C API hands out tensors of a const interpreter as writable: their data belongs to the caller.
    auto* mutable_interpreter = const_cast<TfLiteInterpreter*>(interpreter);
    return &mutable_interpreter->tensors[static_cast<std::size_t>(list[static_cast<std::size_t>(index)])];
}

}  // namespace

extern "C" {

const char* TfLiteVersion(void) { return "2.16.1-tavrolune-host"; }
const char* TfLiteExtensionApisVersion(void) { return "2.16.1-tavrolune-host"; }
int TfLiteSchemaVersion(void) { return 3; }

TfLiteModel* TfLiteModelCreate(const void* model_data, size_t model_size) {
    TfLiteModel* model = create_model(model_data, model_size);
    // Each attempt is recorded with the spy, and a refused buffer is marked NULL.
    host_tflite::spy::record(model != nullptr ? "TfLiteModelCreate" : "TfLiteModelCreate NULL");
    return model;
}

TfLiteModel* TfLiteModelCreateWithErrorReporter(const void* model_data, size_t model_size,
                                                TfLiteErrorReporter, void*) {
    // The error reporter and its data are ignored; creation works as in TfLiteModelCreate.
    return TfLiteModelCreate(model_data, model_size);
}

// Reads the whole file and builds the model over the vector's storage, then hands the vector to
// the model so the bytes live as long as the model does. A null path, an unopenable file or an
// empty file gives null.
TfLiteModel* TfLiteModelCreateFromFile(const char* model_path) {
    if (model_path == nullptr) return nullptr;
    std::ifstream file(model_path, std::ios::binary);
    if (!file) return nullptr;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TfLiteModel* model = create_model(bytes.data(), bytes.size());
    if (model != nullptr) model->owned = std::move(bytes);  // moving keeps the storage where it is
    return model;
}

// Frees only the model record; bytes passed to TfLiteModelCreate stay the caller's.
void TfLiteModelDelete(TfLiteModel* model) {
    host_tflite::spy::record("TfLiteModelDelete");
    delete model;
}

TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void) {
    host_tflite::spy::record("TfLiteInterpreterOptionsCreate");
    return new TfLiteInterpreterOptions;
}

TfLiteInterpreterOptions* TfLiteInterpreterOptionsCopy(const TfLiteInterpreterOptions* from) {
    return from != nullptr ? new TfLiteInterpreterOptions(*from) : nullptr;
}

void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options) {
    host_tflite::spy::record("TfLiteInterpreterOptionsDelete");
    delete options;
}

// The thread count is accepted and ignored.
void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions*, std::int32_t) {}

void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions* options, TfLiteOpaqueDelegate* delegate) {
    host_tflite::spy::record("TfLiteInterpreterOptionsAddDelegate");
    // Null options or a null delegate are ignored. Delegates are kept in the order they were
    // added, which is the order their Prepare runs at creation.
    if (options != nullptr && delegate != nullptr) options->delegates.push_back(delegate);
}

void TfLiteInterpreterOptionsSetErrorReporter(TfLiteInterpreterOptions* options, TfLiteErrorReporter reporter,
                                              void* user_data) {
    if (options == nullptr) return;
    // The reporter is copied into each interpreter when it is created, so setting it later does
    // not reach interpreters that already exist.
    options->reporter = reporter;
    options->reporter_data = user_data;
}

TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model,
                                           const TfLiteInterpreterOptions* options) {
    // The options are read only during this call. On any failure the unique_ptr frees the partly
    // built interpreter and null is returned.
    if (model == nullptr) return nullptr;
    std::unique_ptr<TfLiteInterpreter> interpreter = build_interpreter(*model);
    if (interpreter == nullptr) {
        host_tflite::spy::record("TfLiteInterpreterCreate NULL");
        return nullptr;
    }
    if (options != nullptr) {
        interpreter->reporter = options->reporter;
        interpreter->reporter_data = options->reporter_data;
        // Each delegate may claim nodes in its Prepare; a failing delegate fails the creation.
        for (TfLiteDelegate* delegate : options->delegates) {
            // A delegate without Prepare is skipped rather than counted as a failure.
            if (delegate->Prepare != nullptr &&
                delegate->Prepare(&interpreter->context, delegate) != kTfLiteOk) {
                host_tflite::report(*interpreter, "a delegate failed to prepare the graph");
                host_tflite::spy::record("TfLiteInterpreterCreate NULL");
                return nullptr;
            }
        }
    }
    host_tflite::spy::record("TfLiteInterpreterCreate");
    // Ownership passes to the caller, who frees the interpreter with TfLiteInterpreterDelete.
    return interpreter.release();
}

void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter) {
    // With the spy enabled, deletion recomputes the checksum over the recorded bytes and logs
    // whether it still matches the value taken at model creation.
    if (interpreter != nullptr && host_tflite::spy::enabled()) {
        // The bytes must still be there: the constants of the interpreter point into them.
        const bool intact =
            checksum(interpreter->model_data, interpreter->model_size) == interpreter->model_checksum;
        host_tflite::spy::record(intact ? "TfLiteInterpreterDelete bytes intact"
                                        : "TfLiteInterpreterDelete bytes changed");
    }
    delete interpreter;
}

std::int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter) {
    // A null interpreter reports zero inputs, and the index functions give null for it.
    return interpreter != nullptr ? static_cast<std::int32_t>(interpreter->inputs.size()) : 0;
}

const int* TfLiteInterpreterInputTensorIndices(const TfLiteInterpreter* interpreter) {
    return interpreter != nullptr ? interpreter->inputs.data() : nullptr;
}

TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter,
                                              std::int32_t input_index) {
    return interpreter != nullptr ? tensor_at(interpreter, interpreter->inputs, input_index) : nullptr;
}

TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter) {
    const TfLiteStatus status = interpreter != nullptr ? host_tflite::allocate(*interpreter) : kTfLiteError;
    // The status is logged as its number, e.g. "TfLiteInterpreterAllocateTensors 0" for kTfLiteOk.
    host_tflite::spy::record("TfLiteInterpreterAllocateTensors " + std::to_string(status));
    return status;
}

TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter) {
    const TfLiteStatus status = interpreter != nullptr ? host_tflite::invoke(*interpreter) : kTfLiteError;
    host_tflite::spy::record("TfLiteInterpreterInvoke " + std::to_string(status));
    return status;
}

std::int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter) {
    return interpreter != nullptr ? static_cast<std::int32_t>(interpreter->outputs.size()) : 0;
}

const int* TfLiteInterpreterOutputTensorIndices(const TfLiteInterpreter* interpreter) {
    return interpreter != nullptr ? interpreter->outputs.data() : nullptr;
}

const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter,
                                                     std::int32_t output_index) {
    return interpreter != nullptr ? tensor_at(interpreter, interpreter->outputs, output_index) : nullptr;
}

TfLiteTensor* TfLiteInterpreterGetTensor(const TfLiteInterpreter* interpreter, int index) {
    // Unlike GetInputTensor, index here is the tensor's own position in the subgraph's tensor
    // table.
    if (interpreter == nullptr || index < 0 || static_cast<std::size_t>(index) >= interpreter->tensors.size())
        return nullptr;
    return const_cast<TfLiteTensor*>(&interpreter->tensors[static_cast<std::size_t>(index)]);
}

// These tensor accessors do not test for null; the caller must pass a tensor obtained from an
// interpreter.
TfLiteType TfLiteTensorType(const TfLiteTensor* tensor) { return tensor->type; }

std::int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor) {
    return static_cast<std::int32_t>(tensor->dims.size());
}

std::int32_t TfLiteTensorDim(const TfLiteTensor* tensor, std::int32_t dim_index) {
    // An out-of-range dimension gives -1, e.g. dimension 4 of a 4-D tensor.
    if (dim_index < 0 || static_cast<std::size_t>(dim_index) >= tensor->dims.size()) return -1;
    return tensor->dims[static_cast<std::size_t>(dim_index)];
}

size_t TfLiteTensorByteSize(const TfLiteTensor* tensor) { return tensor->bytes; }

void* TfLiteTensorData(const TfLiteTensor* tensor) { return tensor->data; }

const char* TfLiteTensorName(const TfLiteTensor* tensor) { return tensor->name.c_str(); }

TfLiteQuantizationParams TfLiteTensorQuantizationParams(const TfLiteTensor* tensor) {
    return TfLiteQuantizationParams{tensor->scale(), tensor->zero_point()};
}

TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor* tensor, const void* input_data,
                                        size_t input_data_size) {
    // Copying in needs an exact size match: a 1×300×300×3 uint8 tensor takes exactly 270000 bytes.
    // Constants are refused because their data points into the model's bytes.
    if (tensor->constant || tensor->data == nullptr || input_data_size != tensor->bytes) return kTfLiteError;
    std::memcpy(tensor->data, input_data, input_data_size);
    return kTfLiteOk;
}

TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor* tensor, void* output_data,
                                      size_t output_data_size) {
    // Constants may be copied out; only missing data or a size mismatch fails.
    if (tensor->data == nullptr || output_data_size != tensor->bytes) return kTfLiteError;
    std::memcpy(output_data, tensor->data, output_data_size);
    return kTfLiteOk;
}

const char* TfLiteTypeGetName(TfLiteType type) {
    // A value outside the switch gives "Unknown type".
    switch (type) {
        case kTfLiteNoType:
            return "NOTYPE";
        case kTfLiteFloat32:
            return "FLOAT32";
        case kTfLiteInt32:
            return "INT32";
        case kTfLiteUInt8:
            return "UINT8";
        case kTfLiteInt64:
            return "INT64";
        case kTfLiteString:
            return "STRING";
        case kTfLiteBool:
            return "BOOL";
        case kTfLiteInt16:
            return "INT16";
        case kTfLiteComplex64:
            return "COMPLEX64";
        case kTfLiteInt8:
            return "INT8";
        case kTfLiteFloat16:
            return "FLOAT16";
        case kTfLiteFloat64:
            return "FLOAT64";
        case kTfLiteComplex128:
            return "COMPLEX128";
        case kTfLiteUInt64:
            return "UINT64";
        case kTfLiteResource:
            return "RESOURCE";
        case kTfLiteVariant:
            return "VARIANT";
        case kTfLiteUInt32:
            return "UINT32";
        case kTfLiteUInt16:
            return "UINT16";
        case kTfLiteInt4:
            return "INT4";
        case kTfLiteBFloat16:
            return "BFLOAT16";
    }
    return "Unknown type";
}

}  // extern "C"
