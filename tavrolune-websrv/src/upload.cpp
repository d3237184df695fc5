/*
 * Reads the uploader's settings file afresh on each call, keeping the last value seen for lines
 * starting URL, JWT or TOPIC. It answers 400 with the first problem found, or 200 with the three
 * values as a JSON object.
 */
#include "tavrolune-websrv/src/upload.hpp"

#include <string>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_websrv {

Reply get_upload_credentials(const SystemRoot& root) {
    std::string url;
    std::string jwt;
    std::string topic;
    // Each matching line overwrites its slot whenever setting_value yields a value. With URL=...
    // followed by URL_BACKUP=..., the later line therefore supplies url.
    auto read = read_lines(root.default_file("uploader"), [&](std::string_view line) {
        // Only the beginning counts: URL_BACKUP=... is a URL line too.
        std::string* slot = line.starts_with("URL")     ? &url
                            : line.starts_with("JWT")   ? &jwt
                            : line.starts_with("TOPIC") ? &topic
                                                        : nullptr;
        if (slot == nullptr) return true;
        if (auto value = setting_value(line)) *slot = std::move(*value);
        return true;
    });
    std::string failure;
    // The checks run in order: read error, then URL, JWT and TOPIC. Only the first failure is
    // reported and logged.
    if (!read) {
        failure = tavrolune::os_error_text(read.error());
    } else if (url.empty()) {
        failure = "Found empty string for URL";
    } else if (jwt.empty()) {
        failure = "Found empty string for JWT";
    } else if (topic.empty()) {
        failure = "Found empty string for TOPIC";
    }
    if (!failure.empty()) {
        tavrolune::log::error(kLogTarget, "{}", failure);
        return Reply::bare(400, failure);
    }
    tavrolune::log::debug(kLogTarget, "Topic = {}", topic);
    return Reply::json(200, "{\"url\":" + tavrolune::json_quote(url) +
                                ",\"jwt\":" + tavrolune::json_quote(jwt) +
                                ",\"topic\":" + tavrolune::json_quote(topic) + "}");
}

}  // namespace tavrolune_websrv
