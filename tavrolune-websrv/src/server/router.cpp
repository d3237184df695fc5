/*
 * Turns route patterns into literal, segment and rest pieces, and matches paths against them by
 * backtracking. Router keeps entries in registration order and returns the first that takes a
 * request. App runs its layers before the router, and fills the request's params from the winning
 * route's captures.
 */
#include "tavrolune-websrv/src/server/router.hpp"

namespace tavrolune_websrv::server {

// Splits, for example, "/a/{id}/f/{p:.*}" into the literal "/a/", the segment id, the literal
// "/f/" and the rest p; a '}' outside a capture stays literal text.
PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
    std::size_t i = 0;
    while (i < pattern.size()) {
        const auto open = pattern.find('{', i);
        if (open != i) {
            const std::size_t end = open == std::string_view::npos ? pattern.size() : open;
            pieces_.push_back({Piece::Kind::Literal, std::string(pattern.substr(i, end - i))});
            i = end;
            continue;
        }
        const auto close = pattern.find('}', open);
        TAVROLUNE_ASSERT(close != std::string_view::npos, "unclosed capture in a route pattern");
        std::string_view inner = pattern.substr(open + 1, close - open - 1);
        const bool rest = inner.ends_with(":.*");
        if (rest) inner.remove_suffix(3);
        TAVROLUNE_ASSERT(!inner.empty() && inner.find(':') == std::string_view::npos,
                         "a route capture needs a name, and only \":.*\" may follow it");
        TAVROLUNE_ASSERT(!rest || close + 1 == pattern.size(), "a rest capture must end the pattern");
        pieces_.push_back({rest ? Piece::Kind::Rest : Piece::Kind::Segment, std::string(inner)});
        i = close + 1;
    }
}

bool PathPattern::match_from(std::size_t piece, std::string_view rest,
                             std::vector<std::pair<std::string, std::string>>& captures) const {
    if (piece == pieces_.size()) return rest.empty();
    const Piece& p = pieces_[piece];
    switch (p.kind) {
        case Piece::Kind::Literal:
            return rest.starts_with(p.text) && match_from(piece + 1, rest.substr(p.text.size()), captures);
        case Piece::Kind::Rest:
            captures.emplace_back(p.text, std::string(rest));
            return true;
        case Piece::Kind::Segment: {
            // One segment: at least one character and never a '/'. Try the longest first.
            const std::size_t limit = std::min(rest.find('/'), rest.size());
            // Backtracking lets a later literal decide: "/{a}.{b}" on "/x.y.z" tries a = "x.y.z"
            // and "x.y." and fails, then takes a = "x.y", b = "z". An empty rest skips the loop
            // and fails.
            for (std::size_t n = limit; n >= 1; --n) {
                captures.emplace_back(p.text, std::string(rest.substr(0, n)));
                if (match_from(piece + 1, rest.substr(n), captures)) return true;
                captures.pop_back();
            }
            return false;
        }
    }
    return false;
}

std::optional<std::vector<std::pair<std::string, std::string>>> PathPattern::match(
    std::string_view path) const {
    std::vector<std::pair<std::string, std::string>> captures;
    if (!match_from(0, path, captures)) return std::nullopt;
    return captures;
}

Route& Router::get(std::string_view pattern, std::string name, Handler handler) {
    // The returned reference is valid only until the next registration, since push_back may
    // reallocate the vector.
    routes_.push_back({"GET", false, PathPattern(pattern), std::move(name), std::move(handler), {}, {}});
    return routes_.back();
}

Route& Router::post(std::string_view pattern, std::string name, Handler handler) {
    routes_.push_back({"POST", false, PathPattern(pattern), std::move(name), std::move(handler), {}, {}});
    return routes_.back();
}

Route& Router::websocket(std::string_view pattern, std::string name, Handler handler) {
    routes_.push_back({"GET", true, PathPattern(pattern), std::move(name), std::move(handler), {}, {}});
    return routes_.back();
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    for (const Route& route : routes_) {
        auto captures = route.pattern.match(path);
        if (!captures) continue;
        if (!route.websocket && route.method != method) continue;
        // A WebSocket entry ends the search with 405 for any other method, whereas a plain entry
        // under another method lets later entries try, and ends in 404 if none takes it.
        if (route.websocket && method != "GET") return {nullptr, 405, {}};
        // Matching ran on the raw path; only the captured values are decoded, so encoded
        // characters never change which route matches.
        for (auto& [name, value] : *captures) value = percent_decode(value);
        return {&route, 0, std::move(*captures)};
    }
    return {nullptr, 404, {}};
}

App::Dispatch App::dispatch(Request& request) const {
    for (const Layer& layer : layers_) {
        if (auto answer = layer(request)) return {std::move(answer), nullptr};
    }
    auto found = router_.match(request.method, request.path);
    // A 404 or 405 from the router becomes a response with that status and an empty body.
    if (found.route == nullptr) return {Response(found.status), nullptr};
    request.params = std::move(found.params);
    return {std::nullopt, found.route};
}

}  // namespace tavrolune_websrv::server
