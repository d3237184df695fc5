/*
 * Reads a model package from one byte range: the model flatbuffer's metadata texts, plus a zip
 * archive in the same bytes that may hold a YAML configuration and a labels list.
 * load_model_from_package reads the input shape, the texts and the archive entries from the
 * interpreter's model bytes, then allocates the DMA input image and parses the configuration. It
 * then moves the interpreter into a TfliteModel, lists its tensors, pairs each configured output
 * with an output tensor and runs the model once. Archive and configuration problems are only
 * logged; shape, allocation, tensor, pairing and run failures end the load.
 */
#include "tavrolune-model/src/package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tflitec-sys/schema/tflite_metadata_generated.h"
#include "tflitec-sys/schema/tflite_model_generated.h"

namespace tavrolune_model::tflite_model {

using tavrolune::OwnedDmaImage;
using tflitec_sys::InterpreterHandle;
using tflitec_sys::MetadataTexts;
using tflitec_sys::Shape;
using tflitec_sys::TensorHandle;
using tflitec_sys::TfLiteApi;
using tflitec_sys::TfLiteError;

// The outer model buffer is verified first; an empty, oversized or unverifiable buffer gives every
// text absent.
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
    // Each entry named TFLITE_METADATA is tried in order, and a later verified one replaces an
    // earlier one's texts. The first whose buffer is missing or fails verification ends the search
    // and keeps what was already read.
    if (const auto* entries = model->metadata()) {
        for (const ts::Metadata* entry : *entries) {
            if (entry->name() == nullptr || entry->name()->string_view() != "TFLITE_METADATA") continue;
            const auto* buffers = model->buffers();
            // A buffer outside the list reads as one that does not verify.
            if (buffers == nullptr || entry->buffer() >= buffers->size()) break;
            const auto* data = buffers->Get(entry->buffer())->data();
            if (data == nullptr) break;
            flatbuffers::Verifier inner(data->data(), data->size(), 64, 1000000);
            // The metadata is a flatbuffer of its own inside the buffer, so it is verified
            // separately before any field is read.
            if (!ts::VerifyModelMetadataBuffer(inner)) break;
            const ts::ModelMetadata* m = ts::GetModelMetadata(data->data());
            texts = MetadataTexts{text(m->name()),   text(m->version()), text(m->description()),
                                  text(m->author()), text(m->license()), text(m->min_parser_version())};
        }
    }
    // The model's own description comes first, joined by a space: own "A" and metadata "B" give "A
    // B". With no metadata description, the own one stands alone.
    if (const std::optional<std::string> own = text(model->description())) {
        texts.description = texts.description ? *own + " " + *texts.description : *own;
    }
    return texts;
}

// Splits on line feeds and drops one carriage return before each. A final line feed adds no empty
// label, so "a\r\nb\n" gives ["a", "b"], while "a\n\nb" keeps the empty middle line.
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
    // Walks back over at most three continuation bytes (10xxxxxx) to reach the last character's
    // lead byte.
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xc0) == 0x80) {
        --i;
        ++continuation;
    }
    // The string is empty or holds only continuation bytes, so there is no lead byte to judge.
    if (i == 0) return;
    const auto lead = static_cast<unsigned char>(s[i - 1]);
    // A lead of 0xF0 or more needs three continuations, 0xE0 two, 0xC0 one, and anything lower
    // none. A string ending E2 82 has one of two, so resize to i - 1 drops both bytes.
    const std::size_t needed = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    if (needed > continuation) s.resize(i - 1);
}

// A zip archive over the model file's bytes, read in place; its end record is found at the end,
// whatever precedes the archive.
class Archive {
public:
    // The Archive is built before the checks, so its destructor frees the reader on either early
    // return.
    static std::optional<Archive> open(std::span<const std::uint8_t> bytes) {
        struct archive* a = archive_read_new();
        if (a == nullptr) return std::nullopt;
        Archive archive(a);
        if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
            archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
            return std::nullopt;
        return archive;
    }
    // Moving leaves the source null, so only one destructor frees the reader.
    Archive(Archive&& other) noexcept : a_(std::exchange(other.a_, nullptr)) {}
    Archive& operator=(Archive&&) = delete;
    ~Archive() {
        if (a_ != nullptr) archive_read_free(a_);
    }

    // Moves to the entry of that exact name; false when there is none (or the archive breaks).
    struct archive_entry* find(std::string_view name) {
        struct archive_entry* entry = nullptr;
        // Headers are read forward only, so entries already passed cannot be revisited on this
        // reader.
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
            // With limit 10, 8 bytes held and a 5-byte chunk, 2 bytes are appended and the error
            // is returned, so out ends exactly at the limit.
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
    // Each call opens its own reader, so the forward-only search starts again from the first
    // entry.
    std::optional<Archive> archive = Archive::open(bytes);
    if (!archive) return std::nullopt;
    struct archive_entry* entry = archive->find(name);
    if (entry == nullptr || archive_entry_is_encrypted(entry) != 0 ||
        archive_entry_filetype(entry) == AE_IFLNK)
        return std::nullopt;
    std::string text;
    std::optional<tavrolune::Error> failure = archive->read(text, kMaxPackageTextBytes);
    if (failure) drop_incomplete_character(text);  // a read that stopped early may end inside one
    // Text that is not valid UTF-8 comes back empty rather than absent, and it is reported unless
    // an earlier read failure is already being reported.
    if (!tavrolune::is_valid_utf8(text)) {
        text.clear();
        if (!failure)
            failure = tavrolune::Error{tavrolune::ErrorKind::Protocol, "stream did not contain valid UTF-8"};
    }
    if (failure)
        tavrolune::log::error(kLogTarget, "Error while reading {} {}", std::string(name),
                              failure->detailed());
    // Even after a failure, the text read so far is returned, so an entry that passed the checks
    // above always yields a value.
    return text;
}

struct PackageEntries {
    std::optional<std::string> config;
    std::vector<std::string> labels;
};

PackageEntries read_package_entries(std::span<const std::uint8_t> bytes) {
    PackageEntries entries;
    // Checks once that the bytes hold an archive, so that no archive produces no log line; each
    // read below reopens it.
    if (!Archive::open(bytes)) return entries;  // no archive: nothing to read, nothing to say
    // The first name that yields a value wins, including one whose read failed and gave partial or
    // empty text.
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

// Dimension 1 is the height and dimension 2 the width: [1, 480, 640, 3] gives a 640 × 480 image of
// 1,228,800 bytes at four bytes per pixel.
tavrolune::Result<OwnedDmaImage> allocate_input_image(const Shape& shape) {
    if (shape.size() < 3)
        return model_error_from_text("Model input shape " + model::shape_text(shape) +
                                     " has fewer than three dimensions")
            .to_error();
    const std::uint64_t width = shape[2], height = shape[1];
    if (width < 1 || width > kMaxInputSide || height < 1 || height > kMaxInputSide)
        return model_error_from_text("Model input shape " + model::shape_text(shape) +
                                     " has a width or height outside 1 to 65535")
            .to_error();
    // With both sides at most 65535, width * height * 4 stays below 2^34, so the 64-bit product
    // cannot overflow.
    auto fd = tavrolune::platform::alloc_dma_buffer(static_cast<std::size_t>(width * height * 4));
    if (!fd) return std::move(fd).error();
    return OwnedDmaImage{std::move(fd).value(), static_cast<std::uint32_t>(width),
                         static_cast<std::uint32_t>(height), tavrolune::platform::fourcc("RGBX")};
}

tavrolune::Result<std::vector<TensorHandle>, TfLiteError> tensor_list(const InterpreterHandle& interpreter,
                                                                      bool outputs) {
    const TfLiteApi& api = interpreter.api();
    // A negative count leaves the list empty, since the loop never runs.
    const std::int32_t count = outputs ? api.TfLiteInterpreterGetOutputTensorCount(interpreter.get())
                                       : api.TfLiteInterpreterGetInputTensorCount(interpreter.get());
    std::vector<TensorHandle> list;
    for (std::int32_t i = 0; i < count; ++i) {
        const TfLiteTensor* t = outputs ? api.TfLiteInterpreterGetOutputTensor(interpreter.get(), i)
                                        : api.TfLiteInterpreterGetInputTensor(interpreter.get(), i);
        if (t == nullptr)
            return TfLiteError::null_result(outputs ? "TfLiteInterpreterGetOutputTensor"
                                                    : "TfLiteInterpreterGetInputTensor");
        // Each handle keeps a pointer to the interpreter's api, which must stay loaded while the
        // handle is used.
        list.push_back(TensorHandle{t, &api});
    }
    return list;
}

}  // namespace

tavrolune::Result<TfliteModel> load_model_from_package(InterpreterHandle interpreter) {
    auto input_shape = interpreter_inputs(interpreter);
    if (!input_shape) return input_shape.error().to_error();
    // The bytes are borrowed from the interpreter and read only before the interpreter is moved
    // into the model.
    const std::span<const std::uint8_t> bytes = interpreter.model_bytes();
    MetadataTexts texts = read_package_metadata(bytes);
    PackageEntries entries = read_package_entries(bytes);
    auto image = allocate_input_image(*input_shape);
    if (!image) return std::move(image).error();

    std::optional<model::ConfigOutputs> config;
    if (entries.config) {
        // A configuration that does not parse is logged, and the model loads without one, leaving
        // output_indices empty.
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
            // Each entry takes the first output of equal shape, so two entries of one shape share
            // an index. With outputs [1, 100, 4] and [1, 100, 80], an entry of [1, 100, 80] gets
            // index 1.
            for (std::size_t i = 0; i < model.outputs.size() && !found; ++i) {
                auto shape = tflitec_sys::tensor_shape(model.outputs[i]);
                if (shape && *shape == wanted) found = i;  // an unreadable shape is passed over
            }
            if (!found)
                return model_error_from_text("Cannot find output with shape " + model::shape_text(wanted) +
                                             " as specified in metadata")
                    .to_error();
            model.output_indices.push_back(*found);
        }
    }

    // One run must succeed before the model is returned; a failed run ends the load as an error.
    if (auto run = run_model(model); !run) return run.error().to_error();
    return model;
}

}  // namespace tavrolune_model::tflite_model
