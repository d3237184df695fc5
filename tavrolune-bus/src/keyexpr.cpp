#include "tavrolune-bus/src/keyexpr.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tavrolune_bus {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

enum class Fault {
    LoneDollarStar,
    SingleStarAfterDoubleStar,
    DoubleStarAfterDoubleStar,
    EmptyChunk,
    StarInChunk,
    DollarAfterDollar,
    SharpOrQMark,
    UnboundDollar,
};

Error fault_error(Fault fault, std::string_view text) {
    std::string why;
    switch (fault) {
        case Fault::LoneDollarStar:
        case Fault::EmptyChunk:
            why = "empty chunks are forbidden, as well as leading and trailing slashes";
            break;
        case Fault::SingleStarAfterDoubleStar:
            why = "`**/*` must be replaced by `*/**` to reach canon-form";
            break;
        case Fault::DoubleStarAfterDoubleStar:
            why = "`**/**` must be replaced by `**` to reach canon-form";
            break;
        case Fault::StarInChunk:
            why = "`*` may only be preceded by `/` or `$`";
            break;
        case Fault::DollarAfterDollar:
            why = "`$` is not allowed after `$*`";
            break;
        case Fault::SharpOrQMark:
            why = "`#` and `?` are forbidden characters";
            break;
        case Fault::UnboundDollar:
            why = "`$` is only allowed in `$*`";
            break;
    }
    return Error{ErrorKind::InvalidArgument, "Invalid Key Expr `" + std::string(text) + "`: " + why};
}

// The character at i, or 0 past the end (0 never occurs in a checked position).
char at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }

// One left-to-right scan; the first fault found is the one reported.
std::optional<Fault> find_fault(std::string_view s) {
    if (s.empty() || s.back() == '/') return Fault::EmptyChunk;
    std::size_t chunk_start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/') {
            if (i == chunk_start) return Fault::EmptyChunk;
            chunk_start = ++i;
        } else if (c == '*') {
            if (i != chunk_start) return Fault::StarInChunk;
            const char next = at(s, i + 1);
            if (next == '\0') break;
            if (next == '/') {
                i += 2;
                chunk_start = i;
                continue;
            }
            if (next != '*') return Fault::StarInChunk;
            const char after = at(s, i + 2);
            if (after == '\0') break;
            if (after != '/') return Fault::StarInChunk;
            if (at(s, i + 3) == '*') {  // a wildcard chunk right after `**`
                const char c4 = at(s, i + 4);
                if (c4 == '\0' || c4 == '/') return Fault::SingleStarAfterDoubleStar;
                const char c5 = at(s, i + 5);
                if (c4 == '*' && (c5 == '\0' || c5 == '/')) return Fault::DoubleStarAfterDoubleStar;
                return Fault::StarInChunk;
            }
            i += 3;
            chunk_start = i;
        } else if (c == '$') {
            if (at(s, i + 1) != '*') return Fault::UnboundDollar;
            const char after = at(s, i + 2);
            if (after == '$') return Fault::DollarAfterDollar;
            if ((after == '/' || after == '\0') && i == chunk_start) return Fault::LoneDollarStar;
            if (after == '\0') break;
            i += 2;
        } else if (c == '#' || c == '?') {
            return Fault::SharpOrQMark;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> split_chunks(std::string_view s) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    while (true) {
        const auto slash = s.find('/', start);
        if (slash == std::string_view::npos) {
            chunks.push_back(s.substr(start));
            break;
        }
        chunks.push_back(s.substr(start, slash - start));
        start = slash + 1;
    }
    return chunks;
}

bool is_verbatim(std::string_view chunk) { return !chunk.empty() && chunk.front() == '@'; }

bool is_dollar_star(std::string_view p, std::size_t i) {
    return i + 1 < p.size() && p[i] == '$' && p[i + 1] == '*';
}

// The literal pieces of a chunk pattern between its `$*` tokens: "a$*b$*" gives "a", "b", "".
// A chunk without `$*` is one piece. Valid chunks never hold `$*$*`, so pieces between two
// tokens are not empty.
std::vector<std::string_view> pieces(std::string_view chunk) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto star = chunk.find("$*", start);
        if (star == std::string_view::npos) {
            out.push_back(chunk.substr(start));
            return out;
        }
        out.push_back(chunk.substr(start, star - start));
        start = star + 2;
    }
}

// Where `needle` first occurs in `hay`, in time linear in both (glibc's memmem is the two-way
// algorithm); npos when it does not.
std::size_t find_linear(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    const void* at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

// Whether the literal text matches the pattern of `pattern_pieces` (at least two pieces, that is
// at least one `$*`): the first piece starts it, the last ends it, the others occur in order in
// between. Taking each at its first place leaves the most room for the rest.
bool glob_matches(const std::vector<std::string_view>& pattern_pieces, std::string_view text) {
    const std::string_view head = pattern_pieces.front();
    const std::string_view tail = pattern_pieces.back();
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return false;
    std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    for (std::size_t k = 1; k + 1 < pattern_pieces.size(); ++k) {
        const auto at = find_linear(middle, pattern_pieces[k]);
        if (at == std::string_view::npos) return false;
        middle.remove_prefix(at + pattern_pieces[k].size());
    }
    return true;
}

// Whether one of the two texts begins (or ends) the other.
bool prefixes_agree(std::string_view a, std::string_view b) {
    return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}
bool suffixes_agree(std::string_view a, std::string_view b) {
    return a.size() <= b.size() ? b.ends_with(a) : a.ends_with(b);
}

// Whether some text matches both chunk patterns (`$*` matches any text). Two patterns with a `$*`
// each meet as soon as their heads and their tails agree: a text of the longer head, then every
// piece of both, then the longer tail matches both.
bool patterns_intersect(std::string_view a, std::string_view b) {
    const auto pa = pieces(a);
    const auto pb = pieces(b);
    if (pa.size() == 1 && pb.size() == 1) return a == b;
    if (pa.size() == 1) return glob_matches(pb, a);
    if (pb.size() == 1) return glob_matches(pa, b);
    return prefixes_agree(pa.front(), pb.front()) && suffixes_agree(pa.back(), pb.back());
}

// Whether every text matching pattern b matches pattern a. Each `$*` of b must fall under a `$*`
// of a, so a's pieces are found, in order, each inside one of b's pieces: a's head starts b's
// head, a's tail ends b's tail, the others taken at their first place.
bool pattern_includes(std::string_view a, std::string_view b) {
    const auto pa = pieces(a);
    const auto pb = pieces(b);
    if (pa.size() == 1) return a == b;
    if (pb.size() == 1) return glob_matches(pa, b);
    const std::string_view head = pa.front();
    const std::string_view tail = pa.back();
    if (!pb.front().starts_with(head) || !pb.back().ends_with(tail)) return false;
    // b's pieces with a's head and tail taken off their ends (one piece would hold both).
    std::vector<std::string_view> room(pb.begin(), pb.end());
    room.front().remove_prefix(head.size());
    room.back().remove_suffix(tail.size());
    std::size_t piece = 0;
    for (std::size_t k = 1; k + 1 < pa.size(); ++k) {
        while (piece < room.size()) {
            const auto at = find_linear(room[piece], pa[k]);
            if (at != std::string_view::npos) {
                room[piece].remove_prefix(at + pa[k].size());
                break;
            }
            ++piece;
        }
        if (piece == room.size()) return false;
    }
    return true;
}

// The matching of chunk lists is dynamic programming over suffix pairs, bottom-up: cell (i, j)
// says whether a[i..] and b[j..] match and depends only on row i + 1 and on the cells of row i
// right of j. Two rows are kept, so memory is linear in the second input and no step recurses.
// Time grows with the product of the chunk counts; keys from peers are bounded in chunks.
class Rows {
public:
    explicit Rows(std::size_t columns) : width_(columns + 1), cells_(2 * width_, 0) {}
    std::uint8_t* row(std::size_t i) noexcept { return cells_.data() + (i % 2) * width_; }

private:
    std::size_t width_;
    std::vector<std::uint8_t> cells_;
};

bool chunks_intersect(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (is_verbatim(a) != is_verbatim(b)) return false;
    if (a == "*" || b == "*") return !is_verbatim(a) && !is_verbatim(b);
    return patterns_intersect(a, b);
}

bool chunk_includes(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (is_verbatim(a) != is_verbatim(b)) return false;
    if (a == "*") return !is_verbatim(b);
    if (b == "*") return false;
    return pattern_includes(a, b);
}

using Chunks = std::vector<std::string_view>;

bool has_double_star(const Chunks& chunks) {
    return std::find(chunks.begin(), chunks.end(), "**") != chunks.end();
}

// With `intersect`: whether some key matches both lists; otherwise whether every key that matches
// b matches a.
bool lists_match(const Chunks& a, const Chunks& b, bool intersect) {
    if (intersect && !has_double_star(a) && !has_double_star(b)) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!chunks_intersect(a[i], b[i])) return false;
        return true;
    }
    Rows rows{b.size()};
    for (std::size_t i = a.size() + 1; i-- > 0;) {
        std::uint8_t* r = rows.row(i);
        const std::uint8_t* r1 = rows.row(i + 1);
        for (std::size_t j = b.size() + 1; j-- > 0;) {
            bool v = false;
            if (i == a.size() && j == b.size()) {
                v = true;
            } else if (i < a.size() && a[i] == "**") {
                v = r1[j] || (j < b.size() && !is_verbatim(b[j]) && r[j + 1]);
            } else if (j < b.size() && b[j] == "**") {
                // Only a `**` of a includes one of b.
                v = intersect && (r[j + 1] || (i < a.size() && !is_verbatim(a[i]) && r1[j]));
            } else if (i < a.size() && j < b.size()) {
                v = r1[j + 1] && (intersect ? chunks_intersect(a[i], b[j]) : chunk_includes(a[i], b[j]));
            }
            r[j] = v;
        }
    }
    return rows.row(0)[0] != 0;
}

}  // namespace

Result<void> validate_key_expr(std::string_view text) {
    if (const auto fault = find_fault(text)) return fault_error(*fault, text);
    return tavrolune::ok();
}

std::string canonize_key_expr(std::string_view text) {
    // Every rule concerns a wildcard, and every wildcard holds a star.
    if (text.find('*') == std::string_view::npos) return std::string(text);
    // Chunk by chunk: collapse `$*` runs; a chunk of only `$*` is `*`.
    std::vector<std::string> chunks;
    for (const auto raw : split_chunks(text)) {
        std::string chunk;
        for (std::size_t i = 0; i < raw.size();) {
            if (is_dollar_star(raw, i)) {
                chunk += "$*";
                while (is_dollar_star(raw, i)) i += 2;
            } else {
                chunk += raw[i++];
            }
        }
        if (chunk == "$*") chunk = "*";
        chunks.push_back(std::move(chunk));
    }
    // Each run of wildcard chunks becomes its `*` chunks followed by one `**` if it had any.
    std::string out;
    out.reserve(text.size());
    bool first = true;
    auto emit = [&](std::string_view chunk) {
        if (!first) out += '/';
        first = false;
        out += chunk;
    };
    for (std::size_t i = 0; i < chunks.size();) {
        if (chunks[i] != "*" && chunks[i] != "**") {
            emit(chunks[i++]);
            continue;
        }
        std::size_t singles = 0;
        bool any_double = false;
        for (; i < chunks.size() && (chunks[i] == "*" || chunks[i] == "**"); ++i) {
            if (chunks[i] == "*") {
                ++singles;
            } else {
                any_double = true;
            }
        }
        for (std::size_t k = 0; k < singles; ++k) emit("*");
        if (any_double) emit("**");
    }
    return out;
}

bool key_exprs_intersect(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two keys without wildcards match only each other.
    if (a.find('*') == std::string_view::npos && b.find('*') == std::string_view::npos) return false;
    return lists_match(split_chunks(a), split_chunks(b), true);
}

bool key_expr_includes(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (a.find('*') == std::string_view::npos) return false;  // only a wildcard covers another key
    return lists_match(split_chunks(a), split_chunks(b), false);
}

Result<KeyExpr> KeyExpr::create(std::string_view text) {
    TAVROLUNE_TRY_VOID(validate_key_expr(text));
    return KeyExpr{std::string(text)};
}

Result<KeyExpr> KeyExpr::autocanonize(std::string_view text) {
    std::string canonical = canonize_key_expr(text);
    TAVROLUNE_TRY_VOID(validate_key_expr(canonical));
    return KeyExpr{std::move(canonical)};
}

}  // namespace tavrolune_bus
