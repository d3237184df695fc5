#include "tavrolune-model/src/tflite_model.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/platform.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/nms.hpp"
#include "tflitec-sys/schema/tflite_metadata_generated.h"
#include "tflitec-sys/schema/tflite_model_generated.h"

namespace tavrolune_model::tflite_model {

// ---- error values ----

std::string_view model_error_kind_name(ModelErrorKind kind) noexcept {
    switch (kind) {
        case ModelErrorKind::Io:
            return "Io";
        case ModelErrorKind::TFLite:
            return "TFLite";
        case ModelErrorKind::Decoding:
            return "Decoding";
        case ModelErrorKind::Other:
            return "Other";
    }
    return "Other";
}

std::string ModelError::to_string() const {
    return "kind: " + std::string(model_error_kind_name(kind)) + ", source: " + source.detailed();
}

std::string ModelError::detailed() const {
    return tavrolune::RecordForm("ModelError")
        .field("kind", model_error_kind_name(kind))
        .field("source", source.detailed())
        .str();
}

ModelError model_error_from_tflite(const TfLiteError& error) {
    return ModelError{ModelErrorKind::TFLite, error.to_error()};
}
ModelError model_error_from_text(std::string text) {
    return ModelError{ModelErrorKind::Decoding,
                      tavrolune::message_error(tavrolune::ErrorKind::Protocol, std::move(text))};
}
ModelError model_error_from_io(tavrolune::Error error) {
    return ModelError{ModelErrorKind::Io, std::move(error)};
}

// ---- the record ----

TfliteModel::~TfliteModel() {
    // Field order, not the reverse order C++ would use.
    interpreter.reset();
    input_image.fd.reset();
    inputs.clear();
    outputs.clear();
    metadata = PackageMetadata{};
    output_indices.clear();
    labels.clear();
}

std::string ModelType::detailed() const {
    const std::string index =
        segment_output_ind ? "Some(" + std::to_string(*segment_output_ind) + ")" : "None";
    return tavrolune::RecordForm("ModelType")
        .field("segment_output_ind", index)
        .field("detection", detection ? "true" : "false")
        .field("detection_with_mask", detection_with_mask ? "true" : "false")
        .str();
}

void drop_tflite_model(TfliteModel model) { (void)model; }

std::vector<std::string> clone_labels(const std::vector<std::string>& labels) { return labels; }

// ---- tensors ----

namespace {

// An index past the tensors is the caller's mistake, an I/O error of kind Other.
ModelError index_error(const char* what, std::size_t index, std::size_t count) {
    return model_error_from_io(tavrolune::Error{tavrolune::ErrorKind::Internal,
                                                std::string("Tried to access ") + what + " tensor " +
                                                    std::to_string(index) + " of " + std::to_string(count)});
}

std::string shape_text(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

template <typename T>
ModelResult<std::vector<float>> dequantize(TensorHandle tensor, std::string_view type_name, std::size_t count,
                                           TfLiteQuantizationParams params) {
    auto view = tflitec_sys::tensor_view<T>(tensor, type_name);
    if (!view) return model_error_from_tflite(std::move(view).error());
    // Single precision throughout, the offset computed once.
    const float offset = static_cast<float>(params.zero_point) * params.scale;
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<float>((*view)[i]) * params.scale - offset;
    return values;
}

}  // namespace

ModelResult<Shape> interpreter_inputs(const InterpreterHandle& interpreter) {
    const TfLiteApi& api = interpreter.api();
    const std::int32_t count = api.TfLiteInterpreterGetInputTensorCount(interpreter.get());
    const TfLiteTensor* first = nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        const TfLiteTensor* t = api.TfLiteInterpreterGetInputTensor(interpreter.get(), i);
        if (t == nullptr)
            return model_error_from_tflite(TfLiteError::null_result("TfLiteInterpreterGetInputTensor"));
        if (i == 0) first = t;
    }
    if (count < 1) return index_error("input", 0, 0);
    auto shape = tensor_shape(TensorHandle{first, &api});
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    return std::move(shape).value();
}

ModelResult<Shape> output_shape(std::span<const TensorHandle> outputs, std::size_t index) {
    if (index >= outputs.size()) return index_error("output", index, outputs.size());
    auto shape = tensor_shape(outputs[index]);
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    return std::move(shape).value();
}

std::uint8_t tensor_type_code(TfLiteType type) noexcept {
    switch (type) {
        case kTfLiteFloat32:
            return type_code::kFloat32;
        case kTfLiteInt32:
            return type_code::kInt32;
        case kTfLiteUInt8:
            return type_code::kUInt8;
        case kTfLiteInt64:
            return type_code::kInt64;
        case kTfLiteString:
            return type_code::kString;
        case kTfLiteInt16:
            return type_code::kInt16;
        case kTfLiteInt8:
            return type_code::kInt8;
        case kTfLiteFloat16:
            return type_code::kFloat16;
        case kTfLiteFloat64:
            return type_code::kFloat64;
        case kTfLiteUInt64:
            return type_code::kUInt64;
        case kTfLiteUInt32:
            return type_code::kUInt32;
        case kTfLiteUInt16:
            return type_code::kUInt16;
        default:
            return type_code::kRaw;  // Bool, complex, resource, variant, no type and later types
    }
}

ModelResult<std::uint8_t> output_type(const TfliteModel& model, std::size_t index) {
    if (index >= model.outputs.size()) return index_error("output", index, model.outputs.size());
    const TensorHandle& t = model.outputs[index];
    return tensor_type_code(t.api->TfLiteTensorType(t.tensor));
}

ModelResult<std::vector<float>> dequantized_output(const TfliteModel& model, std::size_t index) {
    if (index >= model.outputs.size()) return index_error("output", index, model.outputs.size());
    const TensorHandle& t = model.outputs[index];
    const TfLiteQuantizationParams params = t.api->TfLiteTensorQuantizationParams(t.tensor);
    auto shape = tensor_shape(t);
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    const std::optional<std::uint64_t> count = tflitec_sys::element_count(*shape);
    if (!count) return model_error_from_tflite(TfLiteError{"Tensor too small to map as f32", 0});
    const auto n = static_cast<std::size_t>(*count);
    const TfLiteType type = t.api->TfLiteTensorType(t.tensor);
    switch (type) {
        case kTfLiteInt8:
            return dequantize<std::int8_t>(t, "i8", n, params);
        case kTfLiteUInt8:
            return dequantize<std::uint8_t>(t, "u8", n, params);
        case kTfLiteInt16:
            return dequantize<std::int16_t>(t, "i16", n, params);
        case kTfLiteUInt16:
            return dequantize<std::uint16_t>(t, "u16", n, params);
        case kTfLiteInt32:
            return dequantize<std::int32_t>(t, "i32", n, params);
        case kTfLiteUInt32:
            return dequantize<std::uint32_t>(t, "u32", n, params);
        case kTfLiteInt64:
            return dequantize<std::int64_t>(t, "i64", n, params);
        case kTfLiteUInt64:
            return dequantize<std::uint64_t>(t, "u64", n, params);
        case kTfLiteFloat32: {
            auto view = tensor_data_f32(t);
            if (!view) return model_error_from_tflite(std::move(view).error());
            return std::vector<float>(view->begin(), view->end());
        }
        default:
            return model_error_from_text("Output " + std::to_string(index) + " of element type code " +
                                         std::to_string(tensor_type_code(type)) + " has no dequantised form");
    }
}

namespace {

// The decoder's view of a loaded model's output tensors, read in place. The first accessor failure
// is kept as the model error it is, so that the caller gets it back unchanged.
class ModelOutputs final : public nms::OutputTensors {
public:
    explicit ModelOutputs(const TfliteModel& model) : model_(model) {}

    std::size_t output_count() const override { return model_.outputs.size(); }

    tavrolune::Result<model::Shape> output_shape(std::size_t index) override {
        return keep(tflite_model::output_shape(model_.outputs, index));
    }

    tavrolune::Result<nms::TensorValues> output_values(std::size_t index) override {
        if (index >= model_.outputs.size())
            return keep<nms::TensorValues>(index_error("output", index, model_.outputs.size()));
        const TensorHandle& t = model_.outputs[index];
        const TfLiteType type = t.api->TfLiteTensorType(t.tensor);
        switch (type) {
            case kTfLiteInt8:
                return values<std::int8_t>(t, nms::TensorType::Int8, "i8");
            case kTfLiteUInt8:
                return values<std::uint8_t>(t, nms::TensorType::UInt8, "u8");
            case kTfLiteInt16:
                return values<std::int16_t>(t, nms::TensorType::Int16, "i16");
            case kTfLiteUInt16:
                return values<std::uint16_t>(t, nms::TensorType::UInt16, "u16");
            case kTfLiteInt32:
                return values<std::int32_t>(t, nms::TensorType::Int32, "i32");
            case kTfLiteUInt32:
                return values<std::uint32_t>(t, nms::TensorType::UInt32, "u32");
            case kTfLiteInt64:
                return values<std::int64_t>(t, nms::TensorType::Int64, "i64");
            case kTfLiteUInt64:
                return values<std::uint64_t>(t, nms::TensorType::UInt64, "u64");
            case kTfLiteFloat32:
                return values<float>(t, nms::TensorType::Float32, "f32");
            default:
                return keep<nms::TensorValues>(model_error_from_text(
                    "Output " + std::to_string(index) + " of element type code " +
                    std::to_string(tensor_type_code(type)) + " has no dequantised form"));
        }
    }

    tavrolune::Result<std::span<const float>> output_f32(std::size_t index) override {
        if (index >= model_.outputs.size())
            return keep<std::span<const float>>(index_error("output", index, model_.outputs.size()));
        auto view = tensor_data_f32(model_.outputs[index]);
        if (!view) return keep<std::span<const float>>(model_error_from_tflite(std::move(view).error()));
        return std::span<const float>(*view);
    }

    std::optional<ModelError> failure;

private:
    template <typename T>
    tavrolune::Result<T> keep(ModelResult<T> result) {
        if (result) return std::move(result).value();
        tavrolune::Error error = result.error().to_error();
        if (!failure) failure.emplace(std::move(result).error());
        return error;
    }

    // The element view holds exactly the tensor's elements, checked against its bytes; float32
    // tensors stand for themselves, integer ones carry their quantisation.
    template <typename T>
    tavrolune::Result<nms::TensorValues> values(const TensorHandle& t, nms::TensorType type,
                                                std::string_view name) {
        auto view = tflitec_sys::tensor_view<T>(t, name);
        if (!view) return keep<nms::TensorValues>(model_error_from_tflite(std::move(view).error()));
        nms::TensorValues out;
        out.type = type;
        out.data = view->data();
        out.count = view->size();
        if (type != nms::TensorType::Float32) {
            const TfLiteQuantizationParams q = t.api->TfLiteTensorQuantizationParams(t.tensor);
            out.scale = q.scale;
            out.zero_point = q.zero_point;
        }
        return out;
    }

    const TfliteModel& model_;
};

}  // namespace

ModelResult<void> decode_outputs(const TfliteModel& model, nms::BoxBuffer& boxes) {
    ModelOutputs outputs(model);
    const nms::DecodeParams params{model.metadata.config ? &*model.metadata.config : nullptr,
                                   model.output_indices, model.threshold, model.iou};
    auto decoded = nms::decode_outputs(outputs, params, boxes);
    if (decoded) return {};
    if (decoded.error().kind == nms::DecodeError::Kind::Tensor && outputs.failure)
        return std::move(*outputs.failure);
    return model_error_from_text(std::move(decoded).error().message);
}

ModelResult<void> run_model(TfliteModel& model) {
    const tavrolune::log::Span span(kLogTarget, "run_model");
    const TfLiteApi& api = model.interpreter.api();
    auto status = tflitec_sys::check_tflite_status(
        static_cast<std::uint32_t>(api.TfLiteInterpreterInvoke(model.interpreter.get())));
    if (!status) return model_error_from_tflite(std::move(status).error());
    return {};
}

// ---- the package reader ----

MetadataTexts read_package_metadata(std::span<const std::uint8_t> bytes) {
    namespace ts = tflite_schema;
    // The verifier's usual limits: depth 64, a million tables, buffers below 2 GiB.
    if (bytes.empty() || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return {};
    flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, 1000000);
    if (!ts::VerifyModelBuffer(verifier)) return {};
    const ts::Model* model = ts::GetModel(bytes.data());
    MetadataTexts texts;
    const auto text = [](const flatbuffers::String* s) -> std::optional<std::string> {
        if (s == nullptr) return std::nullopt;
        return s->str();
    };
    if (const auto* entries = model->metadata()) {
        for (const ts::Metadata* entry : *entries) {
            if (entry->name() == nullptr || entry->name()->string_view() != "TFLITE_METADATA") continue;
            const auto* buffers = model->buffers();
            // A buffer outside the list reads as one that does not verify.
            if (buffers == nullptr || entry->buffer() >= buffers->size()) break;
            const auto* data = buffers->Get(entry->buffer())->data();
            if (data == nullptr) break;
            flatbuffers::Verifier inner(data->data(), data->size(), 64, 1000000);
            if (!ts::VerifyModelMetadataBuffer(inner)) break;
            const ts::ModelMetadata* m = ts::GetModelMetadata(data->data());
            texts = MetadataTexts{text(m->name()),   text(m->version()), text(m->description()),
                                  text(m->author()), text(m->license()), text(m->min_parser_version())};
        }
    }
    if (const std::optional<std::string> own = text(model->description())) {
        texts.description = texts.description ? *own + " " + *texts.description : *own;
    }
    return texts;
}

std::vector<std::string> split_labels(std::string_view text) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            labels.emplace_back(text.substr(start));  // not empty: start < size
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        labels.emplace_back(line);
        start = end + 1;
    }
    return labels;
}

namespace {

// Drops a last character whose bytes are not all there.
void drop_incomplete_character(std::string& s) {
    std::size_t i = s.size();
    std::size_t continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xc0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0) return;
    const auto lead = static_cast<unsigned char>(s[i - 1]);
    const std::size_t needed = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    if (needed > continuation) s.resize(i - 1);
}

// A zip archive over the model file's bytes, read in place; its end record is found at the end,
// whatever precedes the archive.
class Archive {
public:
    static std::optional<Archive> open(std::span<const std::uint8_t> bytes) {
        struct archive* a = archive_read_new();
        if (a == nullptr) return std::nullopt;
        Archive archive(a);
        if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
            archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
            return std::nullopt;
        return archive;
    }
    Archive(Archive&& other) noexcept : a_(std::exchange(other.a_, nullptr)) {}
    Archive& operator=(Archive&&) = delete;
    ~Archive() {
        if (a_ != nullptr) archive_read_free(a_);
    }

    // Moves to the entry of that exact name; false when there is none (or the archive breaks).
    struct archive_entry* find(std::string_view name) {
        struct archive_entry* entry = nullptr;
        while (archive_read_next_header(a_, &entry) == ARCHIVE_OK) {
            const char* path = archive_entry_pathname(entry);
            if (path != nullptr && name == path) return entry;
        }
        return nullptr;
    }

    // Reads the current entry, at most `limit` bytes; the bytes read before a failure are kept.
    std::optional<tavrolune::Error> read(std::string& out, std::size_t limit) {
        char buffer[16384];
        for (;;) {
            const la_ssize_t n = archive_read_data(a_, buffer, sizeof buffer);
            if (n == 0) return std::nullopt;
            if (n < 0) {
                const char* why = archive_error_string(a_);
                return tavrolune::Error{tavrolune::ErrorKind::Io,
                                        why != nullptr ? why : "the entry cannot be read"};
            }
            const auto got = static_cast<std::size_t>(n);
            if (out.size() + got > limit) {
                out.append(buffer, limit - out.size());
                return tavrolune::Error{tavrolune::ErrorKind::Protocol,
                                        "entry is larger than " + std::to_string(limit) + " bytes"};
            }
            out.append(buffer, got);
        }
    }

private:
    explicit Archive(struct archive* a) : a_(a) {}
    struct archive* a_ = nullptr;
};

// The entry as text, with the failure logged as the reader gives it; nothing when the entry is
// absent, cannot be opened, is encrypted or is a symbolic link.
std::optional<std::string> read_text_entry(std::span<const std::uint8_t> bytes, std::string_view name) {
    std::optional<Archive> archive = Archive::open(bytes);
    if (!archive) return std::nullopt;
    struct archive_entry* entry = archive->find(name);
    if (entry == nullptr || archive_entry_is_encrypted(entry) != 0 ||
        archive_entry_filetype(entry) == AE_IFLNK)
        return std::nullopt;
    std::string text;
    std::optional<tavrolune::Error> failure = archive->read(text, kMaxPackageTextBytes);
    if (failure) drop_incomplete_character(text);  // a read that stopped early may end inside one
    if (!tavrolune::is_valid_utf8(text)) {
        text.clear();
        if (!failure)
            failure = tavrolune::Error{tavrolune::ErrorKind::Protocol, "stream did not contain valid UTF-8"};
    }
    if (failure)
        tavrolune::log::error(kLogTarget, "Error while reading {} {}", std::string(name),
                              failure->detailed());
    return text;
}

struct PackageEntries {
    std::optional<std::string> config;
    std::vector<std::string> labels;
};

PackageEntries read_package_entries(std::span<const std::uint8_t> bytes) {
    PackageEntries entries;
    if (!Archive::open(bytes)) return entries;  // no archive: nothing to read, nothing to say
    for (const char* name : {"tavrolune.yaml", "tavrolune.yml", "config.yaml", "config.yml"}) {
        entries.config = read_text_entry(bytes, name);
        if (entries.config) break;
    }
    if (const std::optional<std::string> labels = read_text_entry(bytes, "labels.txt"))
        entries.labels = split_labels(*labels);
    return entries;
}

// Input images are addressed with 32-bit signed sizes downstream; a side outside 1 to 65535 also
// keeps width × height × 4 far inside that range.
constexpr std::uint64_t kMaxInputSide = 65535;

tavrolune::Result<OwnedDmaImage> allocate_input_image(const Shape& shape) {
    if (shape.size() < 3)
        return model_error_from_text("Model input shape " + shape_text(shape) +
                                     " has fewer than three dimensions")
            .to_error();
    const std::uint64_t width = shape[2], height = shape[1];
    if (width < 1 || width > kMaxInputSide || height < 1 || height > kMaxInputSide)
        return model_error_from_text("Model input shape " + shape_text(shape) +
                                     " has a width or height outside 1 to 65535")
            .to_error();
    auto fd = tavrolune::platform::alloc_dma_buffer(static_cast<std::size_t>(width * height * 4));
    if (!fd) return std::move(fd).error();
    return OwnedDmaImage{std::move(fd).value(), static_cast<std::uint32_t>(width),
                         static_cast<std::uint32_t>(height), tavrolune::platform::fourcc("RGBX")};
}

tavrolune::Result<std::vector<TensorHandle>, TfLiteError> tensor_list(const InterpreterHandle& interpreter,
                                                                      bool outputs) {
    const TfLiteApi& api = interpreter.api();
    const std::int32_t count = outputs ? api.TfLiteInterpreterGetOutputTensorCount(interpreter.get())
                                       : api.TfLiteInterpreterGetInputTensorCount(interpreter.get());
    std::vector<TensorHandle> list;
    for (std::int32_t i = 0; i < count; ++i) {
        const TfLiteTensor* t = outputs ? api.TfLiteInterpreterGetOutputTensor(interpreter.get(), i)
                                        : api.TfLiteInterpreterGetInputTensor(interpreter.get(), i);
        if (t == nullptr)
            return TfLiteError::null_result(outputs ? "TfLiteInterpreterGetOutputTensor"
                                                    : "TfLiteInterpreterGetInputTensor");
        list.push_back(TensorHandle{t, &api});
    }
    return list;
}

}  // namespace

tavrolune::Result<TfliteModel> load_model_from_package(InterpreterHandle interpreter) {
    auto input_shape = interpreter_inputs(interpreter);
    if (!input_shape) return input_shape.error().to_error();
    const std::span<const std::uint8_t> bytes = interpreter.model_bytes();
    MetadataTexts texts = read_package_metadata(bytes);
    PackageEntries entries = read_package_entries(bytes);
    auto image = allocate_input_image(*input_shape);
    if (!image) return std::move(image).error();

    std::optional<model::ConfigOutputs> config;
    if (entries.config) {
        auto parsed = model::read_model_config(*entries.config);
        if (parsed)
            config = std::move(parsed).value();
        else
            tavrolune::log::error(model::kLogTarget, "Yaml Error {}", parsed.error().to_string());
    }

    TfliteModel model(std::move(interpreter));
    model.input_image = std::move(image).value();
    model.metadata =
        PackageMetadata{std::move(texts.name),   std::move(texts.version), std::move(texts.description),
                        std::move(texts.author), std::move(texts.license), std::move(config)};
    model.labels = std::move(entries.labels);

    auto outputs = tensor_list(model.interpreter, true);
    if (!outputs) return outputs.error().to_error();
    model.outputs = std::move(outputs).value();
    auto inputs = tensor_list(model.interpreter, false);
    if (!inputs) return inputs.error().to_error();
    model.inputs = std::move(inputs).value();

    if (model.metadata.config) {
        for (const model::ConfigOutput& entry : model.metadata.config->outputs) {
            const Shape& wanted = model::entry_shape(entry);
            std::optional<std::uint64_t> found;
            for (std::size_t i = 0; i < model.outputs.size() && !found; ++i) {
                auto shape = tensor_shape(model.outputs[i]);
                if (shape && *shape == wanted) found = i;  // an unreadable shape is passed over
            }
            if (!found)
                return model_error_from_text("Cannot find output with shape " + shape_text(wanted) +
                                             " as specified in metadata")
                    .to_error();
            model.output_indices.push_back(*found);
        }
    }

    if (auto run = run_model(model); !run) return run.error().to_error();
    return model;
}

namespace {

// Opens the plug-in and makes its delegate. Both entry points are resolved before the delegate is
// made, so that a failure never leaves behind a delegate nobody can destroy. On failure the
// plug-in is unloaded again.
tavrolune::Result<tflitec_sys::ExternalDelegate> load_external_delegate(const std::string& name) {
    auto plugin = tavrolune::SharedLibrary::open(name);
    if (!plugin) return plugin.error().to_error();
    auto create = plugin->lookup("tflite_plugin_create_delegate");
    if (!create) return create.error().to_error();
    auto destroy = plugin->lookup("tflite_plugin_destroy_delegate");
    if (!destroy) return destroy.error().to_error();
    // POSIX guarantees that object and function pointers convert into each other.
    const auto create_fn = reinterpret_cast<decltype(&::tflite_plugin_create_delegate)>(*create);
    const auto destroy_fn = reinterpret_cast<decltype(&::tflite_plugin_destroy_delegate)>(*destroy);
    TfLiteDelegate* delegate = create_fn(nullptr, nullptr, 0, nullptr);
    if (delegate == nullptr)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "tflite_plugin_create_delegate returned NULL"};
    return tflitec_sys::ExternalDelegate{delegate, destroy_fn, std::move(plugin).value()};
}

}  // namespace

tavrolune::Result<TfliteModel> create_tflite_model(const std::shared_ptr<const TfLiteApi>& api,
                                                   ModelBytes bytes,
                                                   std::optional<std::string> delegate_plugin) {
    auto model = tflitec_sys::ModelHandle::create(api, std::move(bytes));
    if (!model) return model.error().to_error();  // the bytes are already freed
    auto options = tflitec_sys::InterpreterOptionsHandle::create(api);
    if (!options) {
        model->reset();
        return options.error().to_error();
    }
    if (delegate_plugin) {
        auto delegate = load_external_delegate(*delegate_plugin);
        if (!delegate) {
            options->reset();
            model->reset();
            return std::move(delegate).error();
        }
        options->add_delegate(std::move(delegate).value());
    }
    auto interpreter = tflitec_sys::InterpreterHandle::create(*model, *options);
    if (!interpreter) {
        model->reset();    // model deleted, bytes freed
        options->reset();  // options deleted, then the delegate destroyed and its plug-in unloaded
        return interpreter.error().to_error();
    }
    auto allocated = tflitec_sys::check_tflite_status(
        static_cast<std::uint32_t>(api->TfLiteInterpreterAllocateTensors(interpreter->get())));
    if (!allocated) {
        interpreter->reset();  // interpreter, delegate and plug-in, bytes
        model->reset();
        options->reset();
        return allocated.error().to_error();
    }
    // The C model and options may go as soon as the interpreter has its tensors.
    model->reset();
    options->reset();
    return load_model_from_package(std::move(interpreter).value());
}

}  // namespace tavrolune_model::tflite_model
