#include "tavrolune-bus/src/encoding.hpp"

#include "tavrolune-core/src/text.hpp"

#include <array>

namespace tavrolune_bus {

namespace {

// Index = encoding id.
constexpr std::array<std::string_view, 53> kNames = {
    "zenoh/bytes",
    "zenoh/string",
    "zenoh/serialized",
    "application/octet-stream",
    "text/plain",
    "application/json",
    "text/json",
    "application/cdr",
    "application/cbor",
    "application/yaml",
    "text/yaml",
    "text/json5",
    "application/python-serialized-object",
    "application/protobuf",
    "application/java-serialized-object",
    "application/openmetrics-text",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/bmp",
    "image/webp",
    "application/xml",
    "application/x-www-form-urlencoded",
    "text/html",
    "text/xml",
    "text/css",
    "text/javascript",
    "text/markdown",
    "text/csv",
    "application/sql",
    "application/coap-payload",
    "application/json-patch+json",
    "application/json-seq",
    "application/jsonpath",
    "application/jwt",
    "application/mp4",
    "application/soap+xml",
    "application/yang",
    "audio/aac",
    "audio/flac",
    "audio/mp4",
    "audio/ogg",
    "audio/vorbis",
    "video/h261",
    "video/h263",
    "video/h264",
    "video/h265",
    "video/h266",
    "video/mp4",
    "video/ogg",
    "video/raw",
    "video/vp8",
    "video/vp9",
};

}  // namespace

std::string_view encoding_name(std::uint16_t id) noexcept {
    return id < kNames.size() ? kNames[id] : std::string_view{};
}

Encoding Encoding::from_string(std::string_view text) {
    if (text.empty()) return {};
    const auto sep = text.find(';');
    const std::string_view name = text.substr(0, sep);
    for (std::size_t id = 0; id < kNames.size(); ++id) {
        if (kNames[id] != name) continue;
        std::optional<std::string> schema;
        if (sep != std::string_view::npos && sep + 1 < text.size())
            schema = std::string(text.substr(sep + 1));
        return {static_cast<std::uint16_t>(id), std::move(schema)};
    }
    return {kCustom, std::string(text)};
}

std::string Encoding::to_string() const {
    std::string schema;
    if (schema_) schema = tavrolune::is_valid_utf8(*schema_) ? *schema_ : "unknown(non-utf8)";
    if (id_ == kCustom && schema_) return schema;
    const std::string_view name = encoding_name(id_);
    std::string out = name.empty() ? "unknown(" + std::to_string(id_) + ")" : std::string(name);
    if (schema_) out += ";" + schema;
    return out;
}

}  // namespace tavrolune_bus
