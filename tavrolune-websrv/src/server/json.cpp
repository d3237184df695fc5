/*
 * Turns JSON request bodies into handler inputs. Each JSON route gets three parts: a head check
 * that requires a JSON Content-Type, a body rule that answers oversized bodies with 413, and a
 * handler that parses the body and calls the program's handler only when it reads. Parsing first
 * scans the raw text for nesting depth, then parses with a callback that rejects duplicate member
 * names. Every refusal goes through refused_body, so each leaves the same debug line.
 */
#include "tavrolune-websrv/src/server/json.hpp"

#include <cctype>
#include <optional>
#include <unordered_set>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/log_target.hpp"

namespace tavrolune_websrv::server {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Only the characters of `s` are lowered, so `suffix` must already be lower case: ("LD+JSON",
// "+json") matches, but a suffix of "+JSON" never would.
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
            static_cast<unsigned char>(suffix[i]))
            return false;
    }
    return true;
}

// Names a value's kind for error messages; every type not listed, the numeric ones among them,
// reads as "a number".
std::string_view kind_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::object:
            return "an object";
        default:
            return "a number";
    }
}

tavrolune::Error invalid(std::string what) {
    return tavrolune::Error{tavrolune::ErrorKind::Protocol, std::move(what)};
}

Response plain(int status, std::string text) {
    return Response::with_type(status, "text/plain; charset=utf-8", std::move(text));
}

// Every JSON body refused before its handler runs is noted with the path it was sent to.
Response refused_body(const Request& request, int status, std::string text) {
    tavrolune::log::debug(kLogTarget, "Failed to deserialize Json from payload. Request path: {}",
                          tavrolune::escape_controls(request.path));
    return plain(status, std::move(text));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) noexcept {
    // Parameters are cut at the first ';' before anything else, so "application/json;
    // charset=utf-8" is judged on "application/json"; with no ';', find gives npos and substr
    // keeps the whole text.
    const std::string_view media = trimmed(content_type.substr(0, content_type.find(';')));
    const auto slash = media.find('/');
    // A missing slash, an empty type ("/json") or an empty subtype ("application/") is refused
    // here, and so is an empty header.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return false;
    const std::string_view subtype = media.substr(slash + 1);
    // The size check keeps plain "json" apart from subtypes that merely end in it: "json" and
    // "ld+json" pass, "xjson" does not.
    return ends_with_nocase(subtype, "+json") || (subtype.size() == 4 && ends_with_nocase(subtype, "json"));
}

std::optional<Response> admit_json(const Request& request) {
    const auto type = request.headers.get("content-type");
    // A request with no Content-Type header is refused exactly like one naming another type.
    if (!type || !is_json_content_type(*type)) return refused_body(request, 400, "Content type error");
    return std::nullopt;
}

BodyRule json_body_rule(std::size_t limit) {
    BodyRule rule;
    rule.limit = limit;
    // The limit is captured by value so the message can quote it later: with the default limit and
    // an announced 3000000 bytes, the answer reads "JSON payload (3000000 bytes) is larger than
    // allowed (limit: 2097152 bytes).".
    rule.too_large = [limit](const Request& request, std::optional<std::uint64_t> declared) {
        if (declared)
            return refused_body(request, 413,
                                "JSON payload (" + std::to_string(*declared) +
                                    " bytes) is larger than allowed (limit: " + std::to_string(limit) +
                                    " bytes).");
        return refused_body(request, 413,
                            "JSON payload has exceeded limit (" + std::to_string(limit) + " bytes).");
    };
    return rule;
}

namespace {

// Whether arrays and objects nest deeper than `limit` anywhere in the text, brackets inside
// strings aside. Looked at before parsing, so that a deep body costs no more than its bytes.
bool nested_deeper_than(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Inside a string, a backslash makes the next character inert, so an escaped quote does not
    // end the string and brackets in text are never counted. A closing bracket at depth zero is
    // ignored, so the counter cannot wrap.
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 65th unclosed '[' or '{' ends the scan at once.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

tavrolune::Result<nlohmann::json> parse_json(std::string_view text) {
    if (nested_deeper_than(text, kJsonDepthLimit))
        return invalid("arrays and objects nest deeper than " + std::to_string(kJsonDepthLimit) + " levels");
    // Holds one set of member names per open object, innermost last. Only the innermost set is
    // checked, so {"a":{"a":1}} is accepted and {"a":1,"a":2} is not.
    std::vector<std::unordered_set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // Returning true keeps every value, so the callback never changes the result. Only the first
    // duplicate is recorded, and it is reported after the parse ends.
    const auto watch = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && !duplicate && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second) duplicate = key;
        }
        return true;
    };
    try {
        // The library's parse throws on syntax errors and on anything but white space after the
        // value; the catch below turns both into Protocol errors.
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch);
        if (duplicate)
            return invalid("the member " + tavrolune::quote_text(*duplicate) +
                           " appears twice in one object");
        return value;
    } catch (const nlohmann::json::exception& e) {
        // The library's text begins with its own tag in brackets; the rest is the message.
        std::string_view what = e.what();
        // For "[json.exception.parse_error.101] parse error at ...", only the text after "] " is
        // kept; a message without that shape is passed on whole.
        if (const auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return invalid(std::string(what));
    }
}

tavrolune::Result<RecordValues> read_text_record(std::string_view text, std::string_view type_name,
                                                 std::span<const RecordField> fields) {
    TAVROLUNE_TRY(const nlohmann::json value, parse_json(text));
    const std::string record = "struct " + std::string(type_name);
    auto take = [&](const RecordField& field, const nlohmann::json* found,
                    RecordValues& out) -> std::optional<tavrolune::Error> {
        // A missing member yields an empty value, and so does an explicit null in an optional
        // field. A null in a required field falls through and is reported as "null, not a string".
        if (found == nullptr || (field.optional && found->is_null())) {
            if (!field.optional)
                return invalid(record + " lacks the field `" + std::string(field.name) + "`");
            out.emplace_back();
            return std::nullopt;
        }
        if (!found->is_string())
            return invalid("field `" + std::string(field.name) + "` of " + record + " is " +
                           std::string(kind_of(*found)) + ", not a string");
        out.emplace_back(found->get<std::string>());
        return std::nullopt;
    };
    RecordValues out;
    if (value.is_array()) {
        // The array form is positional and must hold every field, optional ones included. For
        // fields {name, mode optional}, ["x", null] gives {"x", empty}, while ["x"] fails with
        // "takes 2 elements, found 1".
        if (value.size() != fields.size())
            return invalid(record + " takes " + std::to_string(fields.size()) + " elements, found " +
                           std::to_string(value.size()));
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (auto wrong = take(fields[i], &value[i], out)) return *std::move(wrong);
        return out;
    }
    if (!value.is_object()) return invalid("expected " + record + ", found " + std::string(kind_of(value)));
    for (const RecordField& field : fields) {
        // Lookup is by exact name; members that no field names are never looked at, so they are
        // skipped.
        const auto found = value.find(std::string(field.name));
        if (auto wrong = take(field, found == value.end() ? nullptr : &*found, out)) return *std::move(wrong);
    }
    return out;
}

Response json_deserialize_error(const Request& request, const tavrolune::Error& error) {
    return refused_body(request, 400, "Json deserialize error: " + error.to_string());
}

namespace {

// The body is read on the worker, which a refused one never leaves; a handler that waits gets
// the request it read on the waiting pool.
template <typename Value>
Handler body_handler(std::function<tavrolune::Result<Value>(const Request&)> read,
                     std::function<Response(Request&, Value)> handler, JsonRoute how) {
    // In both shapes the body is read before the handler; a failed read answers 400 through
    // json_deserialize_error and the handler never runs.
    if (how.waits) {
        auto shared = std::make_shared<std::function<Response(Request&, Value)>>(std::move(handler));
        return [read = std::move(read), shared](Request& request, Responder respond) {
            auto value = read(request);
            if (!value) return respond(json_deserialize_error(request, value.error()));
            // Each request's value gets its own shared owner, so the closure given to waiting can
            // carry it and move it into the handler.
            auto taken = std::make_shared<Value>(std::move(*value));
            waiting([shared, taken](Request& r) { return (*shared)(r, std::move(*taken)); })(
                request, std::move(respond));
        };
    }
    return sync([read = std::move(read), handler = std::move(handler)](Request& request) {
        auto value = read(request);
        if (!value) return json_deserialize_error(request, value.error());
        return handler(request, std::move(*value));
    });
}

}  // namespace

RouteSpec json_record_route(std::string type_name, std::vector<RecordField> fields,
                            std::function<Response(Request&, RecordValues)> handler, JsonRoute how) {
    // The closure owns the type name and the field list, and each request reads through a span
    // over that captured vector.
    std::function<tavrolune::Result<RecordValues>(const Request&)> read =
        [type_name = std::move(type_name), fields = std::move(fields)](const Request& request) {
            return read_text_record(request.body, type_name, fields);
        };
    return {body_handler(std::move(read), std::move(handler), how), json_body_rule(how.limit), admit_json};
}

RouteSpec json_value_route(std::function<Response(Request&, nlohmann::json)> handler, JsonRoute how) {
    std::function<tavrolune::Result<nlohmann::json>(const Request&)> read = [](const Request& request) {
        return parse_json(request.body);
    };
    return {body_handler(std::move(read), std::move(handler), how), json_body_rule(how.limit), admit_json};
}

}  // namespace tavrolune_websrv::server
