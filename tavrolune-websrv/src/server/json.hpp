#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/router.hpp"

// JSON request bodies as routes take them, and the reading of the small records they carry.
namespace tavrolune_websrv::server {

// The largest JSON body a route takes.
constexpr std::size_t kJsonLimit = 2097152;

// Whether a Content-Type names JSON: its subtype is json or ends in +json (any case, parameters
// aside), as in "application/json; charset=utf-8" or "application/ld+json".
bool is_json_content_type(std::string_view content_type) noexcept;

// The body rule of a JSON route: one whose announced length passes the limit is answered 413
// "JSON payload (N bytes) is larger than allowed (limit: L bytes)."; one whose body outgrows it
// while arriving 413 "JSON payload has exceeded limit (L bytes).". Like every refusal of a JSON
// body below, it writes the debug line "Failed to deserialize Json from payload. Request path: "
// with the path.
BodyRule json_body_rule(std::size_t limit = kJsonLimit);
// The head check of a JSON route: a request without a JSON content type is answered 400
// "Content type error" before its length is looked at.
std::optional<Response> admit_json(const Request& request);

// The deepest that arrays and objects may nest in a JSON body.
constexpr std::size_t kJsonDepthLimit = 64;

// Parses one JSON value. A member named twice in one object is an error, as is anything after
// the value but white space, or nesting deeper than kJsonDepthLimit. Protocol, with the parser's
// message.
tavrolune::Result<nlohmann::json> parse_json(std::string_view text);

// A text field of a record; an optional one may be missing or null.
struct RecordField {
    std::string_view name;
    bool optional = false;
};
// The fields' values in field order; only optional ones can be empty.
using RecordValues = std::vector<std::optional<std::string>>;

// A record of text fields, named `type_name` in messages ("struct PlaybackParams"): from an
// object (members in any order, others skipped) or from an array holding every field in order.
// Protocol, saying what was wrong and naming the record.
tavrolune::Result<RecordValues> read_text_record(std::string_view text, std::string_view type_name,
                                                 std::span<const RecordField> fields);

// The answer to a JSON body that does not read: 400 "Json deserialize error: " and the error's
// text.
Response json_deserialize_error(const Request& request, const tavrolune::Error& error);

// A route's handler, body rule and head check.
struct RouteSpec {
    Handler handler;
    BodyRule body;
    Admit admit;
};

// How a JSON route takes its body: up to `limit` bytes, and whether its handler waits (then it
// runs as `waiting` says, once the body has read).
struct JsonRoute {
    std::size_t limit = kJsonLimit;
    bool waits = false;
};

// A route whose body is the record; the handler runs only with one that reads.
RouteSpec json_record_route(std::string type_name, std::vector<RecordField> fields,
                            std::function<Response(Request&, RecordValues)> handler, JsonRoute how = {});
// A route whose body is any JSON value.
RouteSpec json_value_route(std::function<Response(Request&, nlohmann::json)> handler, JsonRoute how = {});

}  // namespace tavrolune_websrv::server
