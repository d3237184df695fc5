#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// A reader of YAML documents into typed records: one document parsed into a tree with bounded
// depth and size, scalars resolved under the YAML 1.2 core schema, and readers of booleans,
// numbers, strings, sequences, enumerations and records whose failures are described in one fixed
// set of words ("invalid type: ..., expected ...", "missing field `x`", ...). Every failure is an
// InvalidArgument error whose message is that description. Thread-safe: nothing is shared.
namespace tavrolune_model::typed_yaml {

// Nesting beyond this many levels of sequences and mappings is refused, so that a hostile document
// cannot exhaust the stack of anything that walks it.
inline constexpr std::size_t kMaxDepth = 128;
// Aliases share nodes, so a small text can stand for an enormous tree; a tree of more nodes than
// this, aliases counted in full, is refused.
inline constexpr std::uint64_t kMaxNodes = 1'000'000;

// A scalar as the core schema reads it.
struct Scalar {
    enum class Kind { Null, Bool, Int, Float, String };
    Kind kind = Kind::String;
    bool boolean = false;
    bool negative = false;        // Int: the sign
    std::uint64_t magnitude = 0;  // Int: the absolute value
    double real = 0;              // Float (and Int, for display)
    float single = 0;             // Float and Int: the nearest 32-bit float
    std::string_view text;        // borrowed from the node
};

// A node of a parsed document; an alias is the very node its anchor names.
struct DocNode {
    enum class Kind { Null, Scalar, Sequence, Map };
    Kind kind = Kind::Null;
    std::string tag;                    // "?" for a plain scalar, "!" for a quoted one, or an explicit tag
    std::string value;                  // a scalar's text
    std::vector<const DocNode*> items;  // a sequence's elements; a mapping's keys and values, alternating
    int height = 0;                     // levels of sequences and mappings, this one included
    std::uint64_t size = 1;             // nodes of the subtree, each alias counted in full
    bool open = false;                  // a sequence or mapping still being read

    std::size_t length() const noexcept { return kind == Kind::Map ? items.size() / 2 : items.size(); }
    const DocNode& element(std::size_t i) const noexcept { return *items[i]; }
    const DocNode& key(std::size_t i) const noexcept { return *items[2 * i]; }
    const DocNode& mapped(std::size_t i) const noexcept { return *items[2 * i + 1]; }
};

// One parsed document, owning its nodes (moving it keeps their addresses).
class Document {
public:
    // Parses a text that holds exactly one document. Errors: the parser's description of a syntax
    // error with its line and column, "EOF while parsing a value" for no document,
    // "deserializing from YAML containing more than one document is not supported", "recursion
    // limit exceeded" beyond kMaxDepth, "repetition limit exceeded" beyond kMaxNodes.
    static tavrolune::Result<Document> parse(std::string_view text);

    const DocNode& root() const noexcept { return *root_; }

private:
    Document(std::deque<DocNode> nodes, const DocNode* root) : nodes_(std::move(nodes)), root_(root) {}
    std::deque<DocNode> nodes_;
    const DocNode* root_;
};

bool is_map(const DocNode& n) noexcept;
bool is_sequence(const DocNode& n) noexcept;
bool is_scalar_like(const DocNode& n) noexcept;  // a scalar or an empty node
bool is_null(const DocNode& n);
// A plain scalar resolves by its text; a quoted or string-tagged one is always a string.
Scalar resolve(const DocNode& node);
// The text of a mapping key, when it is a string.
std::optional<std::string_view> key_text(const DocNode& key);

// ---- failures, in the reader's words ----

// Why the document does not fit: an InvalidArgument error with that message.
tavrolune::Error schema_error(std::string message);
// "invalid type: <what was found>, expected <expected>".
tavrolune::Error invalid_type(const DocNode& node, std::string_view expected);
// An integer scalar's value in decimal, with its sign.
std::string int_text(const Scalar& s);

// ---- values ----

tavrolune::Result<bool> read_bool(const DocNode& node);
tavrolune::Result<std::string> read_string(const DocNode& node);
// An integer or a float, as the nearest 32-bit float.
tavrolune::Result<float> read_f32(const DocNode& node);
// A sequence of non-negative integers.
tavrolune::Result<std::vector<std::uint64_t>> read_usize_sequence(const DocNode& node);
// A sequence of exactly two numbers.
tavrolune::Result<std::array<float, 2>> read_f32_pair(const DocNode& node);

// A value that may be absent: null gives nothing, anything else goes to `read`.
template <typename Read>
auto read_optional(const DocNode& node, Read read)
    -> tavrolune::Result<std::optional<typename decltype(read(node))::value_type>> {
    using T = typename decltype(read(node))::value_type;
    if (is_null(node)) return std::optional<T>{};
    auto value = read(node);
    if (!value) return std::move(value).error();
    return std::optional<T>{std::move(value).value()};
}

// A sequence whose elements all go to `read`.
template <typename Read>
auto read_sequence_of(const DocNode& node, Read read)
    -> tavrolune::Result<std::vector<typename decltype(read(node))::value_type>> {
    using T = typename decltype(read(node))::value_type;
    if (!is_sequence(node)) return invalid_type(node, "a sequence");
    std::vector<T> out;
    out.reserve(node.length());
    for (const DocNode* element : node.items) {
        auto value = read(*element);
        if (!value) return std::move(value).error();
        out.push_back(std::move(value).value());
    }
    return out;
}

// ---- enumerations ----

// The names of an enumeration as its messages list them: `a` or `b`; one of `a`, `b`, `c`.
template <std::size_t N>
std::string expected_names(const std::string_view (&names)[N]) {
    std::string out = N == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += N == 2 ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// The position of a variant's name.
template <std::size_t N>
tavrolune::Result<std::size_t> match_variant(std::string_view text, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return i;
    return schema_error("unknown variant `" + std::string(text) + "`, expected " + expected_names(names));
}

template <std::size_t N>
tavrolune::Error bad_index(const Scalar& s) {
    return schema_error("invalid value: integer `" + int_text(s) + "`, expected variant index 0 <= i < " +
                        std::to_string(N));
}

// A variant named by its name or given by its position.
template <std::size_t N>
tavrolune::Result<std::size_t> read_variant_index(const DocNode& node, const std::string_view (&names)[N]) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::String) return match_variant(s.text, names);
        if (s.kind == Scalar::Kind::Int) {
            if (s.negative || s.magnitude >= N) return bad_index<N>(s);
            return static_cast<std::size_t>(s.magnitude);
        }
    }
    return invalid_type(node, "variant identifier");
}

// An enumeration value: its name, its position, or a mapping of the name to nothing. `what` names
// the enumeration in the message of a node of another kind.
template <typename E, std::size_t N>
tavrolune::Result<E> read_enum(const DocNode& node, const std::string_view (&names)[N],
                               std::string_view what) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::String) {
            tavrolune::Result<std::size_t> i = match_variant(s.text, names);
            if (!i) return std::move(i).error();
            return static_cast<E>(*i);
        }
        if (s.kind == Scalar::Kind::Int) {
            if (s.negative || s.magnitude >= N) return bad_index<N>(s);
            return static_cast<E>(s.magnitude);
        }
    }
    if (is_map(node)) {
        if (node.length() != 1)
            return schema_error("invalid length " + std::to_string(node.length()) +
                                ", expected a map with 1 entry");
        const std::optional<std::string_view> name = key_text(node.key(0));
        if (!name) return invalid_type(node.key(0), "variant identifier");
        tavrolune::Result<std::size_t> i = match_variant(*name, names);
        if (!i) return std::move(i).error();
        if (!is_null(node.mapped(0))) return invalid_type(node.mapped(0), "unit variant");
        return static_cast<E>(*i);
    }
    return invalid_type(node, what);
}

// ---- records ----

// One field of a record R: its name, whether it may be left out, and how it is read into R.
template <typename R>
struct Field {
    std::string_view name;
    bool optional;
    tavrolune::Result<void> (*read)(const DocNode&, R&);
};

// A Field's reader: `Convert` reads the node, and its value goes to `Member`.
template <typename R, auto Member, auto Convert>
tavrolune::Result<void> assign(const DocNode& node, R& record) {
    auto value = Convert(node);
    if (!value) return std::move(value).error();
    record.*Member = std::move(value).value();
    return {};
}

// A record in mapping form: every key but `ignored_key` names a field, in document order; keys
// that name no field are skipped.
template <typename R, std::size_t N>
tavrolune::Result<R> read_record_mapping(const DocNode& node, const Field<R> (&fields)[N],
                                         std::string_view ignored_key) {
    R record{};
    bool seen[N] = {};
    for (std::size_t p = 0; p < node.length(); ++p) {
        const std::optional<std::string_view> key = key_text(node.key(p));
        if (!key || *key == ignored_key) continue;
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].name != *key) continue;
            if (seen[i]) return schema_error("duplicate field `" + std::string(*key) + "`");
            seen[i] = true;
            tavrolune::Result<void> read = fields[i].read(node.mapped(p), record);
            if (!read) return std::move(read).error();
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !fields[i].optional)
            return schema_error("missing field `" + std::string(fields[i].name) + "`");
    return record;
}

// A record in sequence form: after `skipped` leading elements, every field in order. `record`
// names it in the message of a sequence too short.
template <typename R, std::size_t N>
tavrolune::Result<R> read_record_sequence(const DocNode& node, const Field<R> (&fields)[N],
                                          std::string_view record, std::size_t skipped) {
    R out{};
    const std::size_t count = node.length() > skipped ? node.length() - skipped : 0;
    for (std::size_t i = 0; i < count && i < N; ++i) {
        tavrolune::Result<void> read = fields[i].read(node.element(i + skipped), out);
        if (!read) return std::move(read).error();
    }
    if (count < N)
        return schema_error("invalid length " + std::to_string(count) + ", expected struct " +
                            std::string(record) + " with " + std::to_string(N) + " elements");
    if (count > N)
        return schema_error("invalid length " + std::to_string(count) + ", expected " + std::to_string(N) +
                            " elements in sequence");
    return out;
}

}  // namespace tavrolune_model::typed_yaml
