#include "tavrolune-model/src/model.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::model {

namespace {

using tavrolune::Result;

// Why the document does not fit, in the reader's words.
tavrolune::Error fail(std::string message) {
    return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument, std::move(message)};
}

// Nesting beyond this many levels of sequences and mappings is refused, so that a hostile document
// cannot exhaust the stack of anything that walks it.
constexpr std::size_t kMaxDepth = 128;
// Aliases share nodes, so a small text can stand for an enormous tree; a tree of more nodes than
// this, aliases counted in full, is refused.
constexpr std::uint64_t kMaxNodes = 1'000'000;

constexpr std::string_view kKindNames[] = {"detection", "masks", "segmentation", "scores", "boxes"};
constexpr std::string_view kDecoderNames[] = {"quarnetic", "yolov8"};
constexpr std::string_view kDecoderDebug[] = {"Quarnetic", "Yolov8"};
constexpr std::string_view kDTypeNames[] = {"raw",     "int8",    "uint8",  "int16",   "uint16",
                                            "float16", "int32",   "uint32", "float32", "int64",
                                            "uint64",  "float64", "string"};
constexpr std::string_view kDTypeDebug[] = {"Raw",     "Int8",    "UInt8",  "Int16",   "UInt16",
                                            "Float16", "Int32",   "UInt32", "Float32", "Int64",
                                            "UInt64",  "Float64", "String"};

// ---- scalars under the YAML 1.2 core schema ----

struct Scalar {
    enum class Kind { Null, Bool, Int, Float, String };
    Kind kind = Kind::String;
    bool boolean = false;
    bool negative = false;        // Int: the sign
    std::uint64_t magnitude = 0;  // Int: the absolute value
    double real = 0;              // Float (and Int, for display)
    float single = 0;             // Float and Int: the nearest 32-bit float
    std::string_view text;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool parse_magnitude(std::string_view digits, int base, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    return ec == std::errc{} && end == digits.data() + digits.size();
}

// The nearest float or double to a decimal text that matched the core schema's float form.
template <typename F>
F nearest(std::string_view digits, bool negative) {
    F value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for the type: the exponent's sign tells which.
        const auto e = digits.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
        value = tiny ? F{0} : std::numeric_limits<F>::infinity();
    }
    return negative ? -value : value;
}

// [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
bool is_float_text(std::string_view s) {
    std::size_t i = 0;
    std::size_t whole = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++whole;
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++fraction;
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == s.size();
}

Scalar resolve_plain(std::string_view text) {
    Scalar s;
    s.text = text;
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        s.kind = Scalar::Kind::Null;
        return s;
    }
    if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
        text == "FALSE") {
        s.kind = Scalar::Kind::Bool;
        s.boolean = text[0] == 't' || text[0] == 'T';
        return s;
    }
    std::uint64_t magnitude = 0;
    auto make_int = [&](bool negative) {
        s.kind = Scalar::Kind::Int;
        s.negative = negative && magnitude != 0;
        s.magnitude = magnitude;
        s.real = static_cast<double>(magnitude) * (s.negative ? -1.0 : 1.0);
        s.single = static_cast<float>(magnitude) * (s.negative ? -1.0f : 1.0f);
        return s;
    };
    if (text.size() > 2 && text[0] == '0' && text[1] == 'o' && all_of(text.substr(2), is_oct) &&
        parse_magnitude(text.substr(2), 8, magnitude))
        return make_int(false);
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && all_of(text.substr(2), is_hex) &&
        parse_magnitude(text.substr(2), 16, magnitude))
        return make_int(false);
    const bool negative = text[0] == '-';
    const std::string_view unsigned_text = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    if (all_of(unsigned_text, is_dec)) {
        // A signed value must fit 64 bits; beyond that the number is read as a float.
        if (parse_magnitude(unsigned_text, 10, magnitude) &&
            (!negative || magnitude <= std::uint64_t{1} << 63))
            return make_int(negative);
    }
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        s.kind = Scalar::Kind::Float;
        s.real =
            negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        s.single = static_cast<float>(s.real);
        return s;
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        s.kind = Scalar::Kind::Float;
        s.real = std::numeric_limits<double>::quiet_NaN();
        s.single = std::numeric_limits<float>::quiet_NaN();
        return s;
    }
    if (is_float_text(unsigned_text)) {
        s.kind = Scalar::Kind::Float;
        s.real = nearest<double>(unsigned_text, negative);
        s.single = nearest<float>(unsigned_text, negative);
        return s;
    }
    return s;  // a string
}

// ---- the document ----

// A node of the parsed document; an alias is the very node its anchor names.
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

bool is_map(const DocNode& n) { return n.kind == DocNode::Kind::Map; }
bool is_sequence(const DocNode& n) { return n.kind == DocNode::Kind::Sequence; }
bool is_scalar_like(const DocNode& n) {
    return n.kind == DocNode::Kind::Null || n.kind == DocNode::Kind::Scalar;
}

// Builds one document from the parser's events, refusing nesting deeper than kMaxDepth and
// trees that aliases make larger than kMaxNodes (checked as the events come, so neither can cost
// more than the text itself).
class DocumentBuilder final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        if (!error_) attach(make(DocNode::Kind::Null, {}, {}), anchor);
    }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        if (!error_) attach(make(DocNode::Kind::Scalar, tag, value), anchor);
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        if (error_) return;
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end()) return fail("unknown anchor");
        const DocNode* target = found->second;
        // An alias inside its own anchor's node would nest without end.
        if (target->open || stack_.size() + static_cast<std::size_t>(target->height) > kMaxDepth)
            return fail("recursion limit exceeded");
        attach(target, 0);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        begin(DocNode::Kind::Sequence, tag, anchor);
    }
    void OnSequenceEnd() override { end(); }
    void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        begin(DocNode::Kind::Map, tag, anchor);
    }
    void OnMapEnd() override { end(); }

    const DocNode* root() const noexcept { return root_; }
    const std::optional<std::string>& error() const noexcept { return error_; }

private:
    DocNode* make(DocNode::Kind kind, const std::string& tag, const std::string& value) {
        DocNode& n = nodes_.emplace_back();
        n.kind = kind;
        n.tag = tag;
        n.value = value;
        return &n;
    }
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    // Hangs a finished node (or an alias) under the open container, or makes it the root.
    void attach(const DocNode* node, YAML::anchor_t anchor) {
        if (anchor != 0) anchors_[anchor] = node;
        if (stack_.empty()) {
            root_ = node;
            return;
        }
        DocNode* parent = stack_.back();
        parent->items.push_back(node);
        grow(*parent, *node);
    }
    void grow(DocNode& parent, const DocNode& child) {
        parent.height = std::max(parent.height, child.height + 1);
        parent.size = child.size > kMaxNodes - parent.size ? kMaxNodes + 1 : parent.size + child.size;
        if (parent.size > kMaxNodes) fail("repetition limit exceeded");
    }
    void begin(DocNode::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
        if (error_) return;
        if (stack_.size() + 1 > kMaxDepth) return fail("recursion limit exceeded");
        DocNode* n = make(kind, tag, {});
        n->open = true;
        n->height = 1;
        if (anchor != 0) anchors_[anchor] = n;
        if (stack_.empty()) {
            root_ = n;
        } else {
            stack_.back()->items.push_back(n);
        }
        stack_.push_back(n);
    }
    void end() {
        if (error_ || stack_.empty()) return;
        DocNode* n = stack_.back();
        stack_.pop_back();
        n->open = false;
        if (!stack_.empty()) grow(*stack_.back(), *n);
    }

    std::deque<DocNode> nodes_;  // stable addresses for the pointers between them
    std::vector<DocNode*> stack_;
    std::map<YAML::anchor_t, const DocNode*> anchors_;
    const DocNode* root_ = nullptr;
    std::optional<std::string> error_;
};

// A plain scalar resolves by its text; a quoted or string-tagged one is always a string.
Scalar resolve(const DocNode& node) {
    if (node.kind == DocNode::Kind::Null) return resolve_plain("");
    if (node.tag == "?") return resolve_plain(node.value);
    Scalar s;
    s.text = node.value;
    return s;
}

std::string display_real(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string s = tavrolune::format_float(value);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// What was found, in the words of the reader's messages.
std::string unexpected(const DocNode& node) {
    if (is_sequence(node)) return "sequence";
    if (is_map(node)) return "map";
    const Scalar s = resolve(node);
    switch (s.kind) {
        case Scalar::Kind::Null:
            return "unit";
        case Scalar::Kind::Bool:
            return s.boolean ? "boolean `true`" : "boolean `false`";
        case Scalar::Kind::Int:
            return "integer `" + std::string(s.negative ? "-" : "") + std::to_string(s.magnitude) + "`";
        case Scalar::Kind::Float:
            return "floating point `" + display_real(s.real) + "`";
        case Scalar::Kind::String:
            break;
    }
    return "string " + tavrolune::quote_text(s.text);
}

tavrolune::Error invalid_type(const DocNode& node, std::string_view expected) {
    return fail("invalid type: " + unexpected(node) + ", expected " + std::string(expected));
}

std::string int_text(const Scalar& s) {
    return std::string(s.negative ? "-" : "") + std::to_string(s.magnitude);
}

bool is_null(const DocNode& node) { return is_scalar_like(node) && resolve(node).kind == Scalar::Kind::Null; }

// The text of a mapping key, when it is a string.
std::optional<std::string_view> key_text(const DocNode& key) {
    if (key.kind != DocNode::Kind::Scalar) return std::nullopt;
    const Scalar s = resolve(key);
    if (s.kind != Scalar::Kind::String) return std::nullopt;
    return s.text;
}

// ---- field values ----

Result<bool> read_bool(const DocNode& node) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::Bool) return s.boolean;
    }
    return invalid_type(node, "a boolean");
}

Result<std::string> read_string(const DocNode& node) {
    if (node.kind == DocNode::Kind::Scalar) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::String) return std::string(s.text);
    }
    return invalid_type(node, "a string");
}

Result<float> read_f32(const DocNode& node) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::Int || s.kind == Scalar::Kind::Float) return s.single;
    }
    return invalid_type(node, "f32");
}

Result<Shape> read_shape(const DocNode& node) {
    if (!is_sequence(node)) return invalid_type(node, "a sequence");
    Shape shape;
    shape.reserve(node.length());
    for (const DocNode* item : node.items) {
        const DocNode& element = *item;
        const Scalar s = is_scalar_like(element) ? resolve(element) : Scalar{};
        if (!is_scalar_like(element) || s.kind != Scalar::Kind::Int) return invalid_type(element, "usize");
        if (s.negative) return fail("invalid value: integer `" + int_text(s) + "`, expected usize");
        shape.push_back(s.magnitude);
    }
    return shape;
}

Result<FloatPair> read_pair(const DocNode& node) {
    if (!is_sequence(node)) return invalid_type(node, "an array of length 2");
    FloatPair pair{};
    const std::size_t count = node.length();
    for (std::size_t i = 0; i < count && i < 2; ++i) {
        Result<float> value = read_f32(node.element(i));
        if (!value) return std::move(value).error();
        pair[i] = *value;
    }
    if (count < 2) return fail("invalid length " + std::to_string(count) + ", expected an array of length 2");
    if (count > 2)
        return fail("invalid length " + std::to_string(count) + ", expected 2 elements in sequence");
    return pair;
}

Result<std::optional<FloatPair>> read_optional_pair(const DocNode& node) {
    if (is_null(node)) return std::optional<FloatPair>{};
    Result<FloatPair> pair = read_pair(node);
    if (!pair) return std::move(pair).error();
    return std::optional<FloatPair>{*pair};
}

Result<std::optional<std::vector<FloatPair>>> read_optional_anchors(const DocNode& node) {
    if (is_null(node)) return std::optional<std::vector<FloatPair>>{};
    if (!is_sequence(node)) return invalid_type(node, "a sequence");
    std::vector<FloatPair> anchors;
    anchors.reserve(node.length());
    for (const DocNode* element : node.items) {
        Result<FloatPair> pair = read_pair(*element);
        if (!pair) return std::move(pair).error();
        anchors.push_back(*pair);
    }
    return std::optional<std::vector<FloatPair>>{std::move(anchors)};
}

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

template <std::size_t N>
Result<std::size_t> match_variant(std::string_view text, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return i;
    return fail("unknown variant `" + std::string(text) + "`, expected " + expected_names(names));
}

template <std::size_t N>
tavrolune::Error bad_index(const Scalar& s) {
    return fail("invalid value: integer `" + int_text(s) + "`, expected variant index 0 <= i < " +
                std::to_string(N));
}

// An enumeration value: its name, its position, or a mapping of the name to nothing.
template <typename E, std::size_t N>
Result<E> read_enum(const DocNode& node, const std::string_view (&names)[N], std::string_view what) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::String) {
            Result<std::size_t> i = match_variant(s.text, names);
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
            return fail("invalid length " + std::to_string(node.length()) + ", expected a map with 1 entry");
        const std::optional<std::string_view> name = key_text(node.key(0));
        if (!name) return invalid_type(node.key(0), "variant identifier");
        Result<std::size_t> i = match_variant(*name, names);
        if (!i) return std::move(i).error();
        if (!is_null(node.mapped(0))) return invalid_type(node.mapped(0), "unit variant");
        return static_cast<E>(*i);
    }
    return invalid_type(node, what);
}

Result<Decoder> read_decoder(const DocNode& node) {
    return read_enum<Decoder>(node, kDecoderNames, "enum Decoder");
}
Result<DType> read_dtype(const DocNode& node) { return read_enum<DType>(node, kDTypeNames, "enum DType"); }

// ---- records ----

template <typename R>
struct FieldSpec {
    std::string_view name;
    bool optional;
    Result<void> (*read)(const DocNode&, R&);
};

template <typename R, auto Member, auto Convert>
Result<void> assign(const DocNode& node, R& record) {
    auto value = Convert(node);
    if (!value) return std::move(value).error();
    record.*Member = std::move(value).value();
    return {};
}

constexpr FieldSpec<Detection> kDetectionFields[] = {
    {"anchors", true, assign<Detection, &Detection::anchors, read_optional_anchors>},
    {"decode", false, assign<Detection, &Detection::decode, read_bool>},
    {"decoder", false, assign<Detection, &Detection::decoder, read_decoder>},
    {"dtype", false, assign<Detection, &Detection::dtype, read_dtype>},
    {"quantization", true, assign<Detection, &Detection::quantization, read_optional_pair>},
    {"shape", false, assign<Detection, &Detection::shape, read_shape>},
};
constexpr FieldSpec<NamedOutput> kNamedFields[] = {
    {"decode", false, assign<NamedOutput, &NamedOutput::decode, read_bool>},
    {"decoder", false, assign<NamedOutput, &NamedOutput::decoder, read_decoder>},
    {"dtype", false, assign<NamedOutput, &NamedOutput::dtype, read_dtype>},
    {"name", false, assign<NamedOutput, &NamedOutput::name, read_string>},
    {"quantization", true, assign<NamedOutput, &NamedOutput::quantization, read_optional_pair>},
    {"shape", false, assign<NamedOutput, &NamedOutput::shape, read_shape>},
};
constexpr FieldSpec<Scores> kScoresFields[] = {
    {"decoder", false, assign<Scores, &Scores::decoder, read_decoder>},
    {"dtype", false, assign<Scores, &Scores::dtype, read_dtype>},
    {"quantization", true, assign<Scores, &Scores::quantization, read_optional_pair>},
    {"shape", false, assign<Scores, &Scores::shape, read_shape>},
};
constexpr FieldSpec<Boxes> kBoxesFields[] = {
    {"decoder", false, assign<Boxes, &Boxes::decoder, read_decoder>},
    {"dtype", false, assign<Boxes, &Boxes::dtype, read_dtype>},
    {"name", false, assign<Boxes, &Boxes::name, read_string>},
    {"quantization", true, assign<Boxes, &Boxes::quantization, read_optional_pair>},
    {"shape", false, assign<Boxes, &Boxes::shape, read_shape>},
};

// The fields of an entry in mapping form: every key but `type`, in document order.
template <typename R, std::size_t N>
Result<R> read_mapping(const DocNode& node, const FieldSpec<R> (&fields)[N]) {
    R record{};
    bool seen[N] = {};
    for (std::size_t p = 0; p < node.length(); ++p) {
        const std::optional<std::string_view> key = key_text(node.key(p));
        if (!key || *key == "type") continue;
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].name != *key) continue;
            if (seen[i]) return fail("duplicate field `" + std::string(*key) + "`");
            seen[i] = true;
            Result<void> read = fields[i].read(node.mapped(p), record);
            if (!read) return std::move(read).error();
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !fields[i].optional)
            return fail("missing field `" + std::string(fields[i].name) + "`");
    return record;
}

// The fields of an entry in sequence form: element 0 is the kind, then every field in order.
template <typename R, std::size_t N>
Result<R> read_sequence(const DocNode& node, const FieldSpec<R> (&fields)[N], std::string_view record) {
    R out{};
    const std::size_t count = node.length() - 1;
    for (std::size_t i = 0; i < count && i < N; ++i) {
        Result<void> read = fields[i].read(node.element(i + 1), out);
        if (!read) return std::move(read).error();
    }
    if (count < N)
        return fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(record) +
                    " with " + std::to_string(N) + " elements");
    if (count > N)
        return fail("invalid length " + std::to_string(count) + ", expected " + std::to_string(N) +
                    " elements in sequence");
    return out;
}

template <typename Out, typename R, std::size_t N>
Result<ConfigOutput> read_record(const DocNode& node, const FieldSpec<R> (&fields)[N],
                                 std::string_view record) {
    Result<R> read = is_map(node) ? read_mapping(node, fields) : read_sequence(node, fields, record);
    if (!read) return std::move(read).error();
    if constexpr (std::is_same_v<Out, R>) {
        return ConfigOutput{std::in_place_type<Out>, std::move(read).value()};
    } else {
        return ConfigOutput{std::in_place_type<Out>, Out{std::move(read).value()}};
    }
}

Result<std::size_t> read_kind(const DocNode& node) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::String) return match_variant(s.text, kKindNames);
        if (s.kind == Scalar::Kind::Int) {
            if (s.negative || s.magnitude >= std::size(kKindNames))
                return bad_index<std::size(kKindNames)>(s);
            return static_cast<std::size_t>(s.magnitude);
        }
    }
    return invalid_type(node, "variant identifier");
}

Result<ConfigOutput> read_entry(const DocNode& node) {
    const DocNode* type = nullptr;
    if (is_map(node)) {
        for (std::size_t p = 0; p < node.length(); ++p) {
            const std::optional<std::string_view> key = key_text(node.key(p));
            if (!key || *key != "type") continue;
            if (type != nullptr) return fail("duplicate field `type`");
            type = &node.mapped(p);
        }
        if (type == nullptr) return fail("missing field `type`");
    } else if (is_sequence(node)) {
        if (node.length() == 0) return fail("missing field `type`");
        type = &node.element(0);
    } else {
        return invalid_type(node, "internally tagged enum ConfigOutput");
    }
    Result<std::size_t> kind = read_kind(*type);
    if (!kind) return std::move(kind).error();
    switch (*kind) {
        case 0:
            return read_record<Detection>(node, kDetectionFields, "Detection");
        case 1:
            return read_record<Mask>(node, kNamedFields, "Mask");
        case 2:
            return read_record<Segmentation>(node, kNamedFields, "Segmentation");
        case 3:
            return read_record<Scores>(node, kScoresFields, "Scores");
        default:
            return read_record<Boxes>(node, kBoxesFields, "Boxes");
    }
}

Result<std::vector<ConfigOutput>> read_outputs(const DocNode& node) {
    std::vector<ConfigOutput> outputs;
    if (is_null(node)) return outputs;
    if (!is_sequence(node)) return invalid_type(node, "a sequence");
    outputs.reserve(node.length());
    for (std::size_t i = 0; i < node.length(); ++i) {
        Result<ConfigOutput> entry = read_entry(node.element(i));
        if (!entry) return fail("outputs[" + std::to_string(i) + "]: " + entry.error().to_string());
        outputs.push_back(std::move(entry).value());
    }
    return outputs;
}

Result<ConfigOutputs> read_root(const DocNode& root) {
    if (is_null(root)) return fail("missing field `outputs`");
    if (!is_map(root)) return invalid_type(root, "struct ConfigOutputs");
    std::optional<std::vector<ConfigOutput>> outputs;
    for (std::size_t p = 0; p < root.length(); ++p) {
        const std::optional<std::string_view> key = key_text(root.key(p));
        if (!key || *key != "outputs") continue;
        if (outputs) return fail("duplicate field `outputs`");
        Result<std::vector<ConfigOutput>> read = read_outputs(root.mapped(p));
        if (!read) return std::move(read).error();
        outputs = std::move(read).value();
    }
    if (!outputs) return fail("missing field `outputs`");
    return ConfigOutputs{std::move(*outputs)};
}

std::string parser_message(const YAML::Exception& e) {
    if (e.mark.is_null()) return e.msg;
    return e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " +
           std::to_string(e.mark.column + 1);
}

// Ignores every event: what a second document holds does not matter, only that it is there.
class IgnoreEvents final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

Result<ConfigOutputs> read_document(std::string_view text) {
    // The parser is driven one document at a time, and never past the second: the library's
    // read-all call can be made to produce empty documents without end.
    std::istringstream stream{std::string(text)};
    DocumentBuilder builder;
    try {
        YAML::Parser parser(stream);
        if (!parser.HandleNextDocument(builder)) return fail("EOF while parsing a value");
        IgnoreEvents second;
        if (!builder.error() && parser.HandleNextDocument(second))
            return fail("deserializing from YAML containing more than one document is not supported");
    } catch (const YAML::DeepRecursion&) {
        return fail("recursion limit exceeded");
    } catch (const YAML::Exception& e) {
        return fail(parser_message(e));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
    if (builder.error()) return fail(*builder.error());
    if (builder.root() == nullptr) return fail("EOF while parsing a value");
    return read_root(*builder.root());
}

// ---- debug forms ----

std::string pair_form(const FloatPair& pair) {
    return "[" + tavrolune::format_float_detailed(pair[0]) + ", " +
           tavrolune::format_float_detailed(pair[1]) + "]";
}

std::string optional_pair_form(const std::optional<FloatPair>& pair) {
    return pair ? "Some(" + pair_form(*pair) + ")" : "None";
}

std::string anchors_form(const std::optional<std::vector<FloatPair>>& anchors) {
    if (!anchors) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < anchors->size(); ++i) {
        if (i > 0) out += ", ";
        out += pair_form((*anchors)[i]);
    }
    return out + "])";
}

std::string record_form(std::string_view name, const Detection& d) {
    return tavrolune::RecordForm(name)
        .field("anchors", anchors_form(d.anchors))
        .field("decode", d.decode ? "true" : "false")
        .field("decoder", debug_name(d.decoder))
        .field("dtype", debug_name(d.dtype))
        .field("quantization", optional_pair_form(d.quantization))
        .field("shape", shape_text(d.shape))
        .str();
}

std::string record_form(std::string_view name, const NamedOutput& m) {
    return tavrolune::RecordForm(name)
        .field("decode", m.decode ? "true" : "false")
        .field("decoder", debug_name(m.decoder))
        .field("dtype", debug_name(m.dtype))
        .text("name", m.name)
        .field("quantization", optional_pair_form(m.quantization))
        .field("shape", shape_text(m.shape))
        .str();
}

std::string record_form(std::string_view name, const Scores& s) {
    return tavrolune::RecordForm(name)
        .field("decoder", debug_name(s.decoder))
        .field("dtype", debug_name(s.dtype))
        .field("quantization", optional_pair_form(s.quantization))
        .field("shape", shape_text(s.shape))
        .str();
}

std::string record_form(std::string_view name, const Boxes& b) {
    return tavrolune::RecordForm(name)
        .field("decoder", debug_name(b.decoder))
        .field("dtype", debug_name(b.dtype))
        .text("name", b.name)
        .field("quantization", optional_pair_form(b.quantization))
        .field("shape", shape_text(b.shape))
        .str();
}

constexpr std::string_view kRecordNames[] = {"Detection", "Mask", "Segmentation", "Scores", "Boxes"};

}  // namespace

std::string shape_text(const Shape& shape) {
    std::vector<std::string> items;
    items.reserve(shape.size());
    for (const std::uint64_t d : shape) items.push_back(std::to_string(d));
    return tavrolune::list_form(items);
}

const Shape& entry_shape(const ConfigOutput& entry) {
    return std::visit([](const auto& record) -> const Shape& { return record.shape; }, entry);
}

tavrolune::Result<ConfigOutputs> read_model_config(std::string_view text) { return read_document(text); }

std::string debug_form(const ConfigOutput& entry) {
    const std::string_view name = kRecordNames[entry.index()];
    const std::string record = std::visit([&](const auto& r) { return record_form(name, r); }, entry);
    return std::string(name) + "(" + record + ")";
}

std::string debug_form(const ConfigOutputs& config) {
    std::string out = "ConfigOutputs { outputs: [";
    for (std::size_t i = 0; i < config.outputs.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_form(config.outputs[i]);
    }
    return out + "] }";
}

std::string_view debug_name(Decoder decoder) noexcept {
    const auto i = static_cast<std::size_t>(decoder);
    return i < std::size(kDecoderDebug) ? kDecoderDebug[i] : "?";
}

std::string_view debug_name(DType dtype) noexcept {
    const auto i = static_cast<std::size_t>(dtype);
    return i < std::size(kDTypeDebug) ? kDTypeDebug[i] : "?";
}

}  // namespace tavrolune_model::model
