// What a browser or any peer controls before a handler runs: WebSocket frames, request targets,
// route matching, percent escapes, HTTP dates, JSON bodies and the records read from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/json.hpp"
#include "tavrolune-websrv/src/server/router.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"

using namespace tavrolune_websrv::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    // Frames one after the other, as the connection reads them, and the messages they make.
    const FrameReader reader;
    MessageBound messages(4096);
    std::span<const std::uint8_t> bytes{data, size};
    while (!bytes.empty()) {
        const auto step = reader.next(bytes);
        if (!step.item || step.item->kind == Incoming::Kind::ProtocolError) break;
        if (step.consumed == 0 || step.consumed > bytes.size()) __builtin_trap();
        if (auto broken = messages.check(*step.item); broken && !broken->close_code) __builtin_trap();
        bytes = bytes.subspan(step.consumed);
    }
    std::string path, query;
    if (split_target(text, path, query)) {
        static const PathPattern patterns[] = {PathPattern("/{file:.*}"),
                                               PathPattern("/config/{service}/details"),
                                               PathPattern("/rt/{tail:.*}"), PathPattern("/a/{x}.json")};
        for (const PathPattern& p : patterns) (void)p.match(path);
        (void)percent_decode(path);
    }
    (void)parse_http_date(text);
    (void)has_token(text, "upgrade");
    static constexpr RecordField kFields[] = {{"file"}, {"directory"}, {"url", true}};
    (void)read_text_record(text, "DeleteParams", kFields);
    return 0;
}
