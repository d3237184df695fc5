/*
 * Parses YAML text into a Document of DocNode values and reads typed values from it.
 * Document::parse drives the yaml-cpp event parser into DocumentBuilder, which stores nodes in a
 * deque and links them by pointer; an alias shares its target node instead of copying it. Height
 * and expanded size are tracked per node to cap nesting and alias blow-up. Only one document is
 * accepted: a second is read with IgnoreEvents solely to detect it. Scalars are resolved when
 * read, applying the YAML 1.2 core schema to plain scalars; the read_ functions accept or refuse
 * by the resolved kind and word their errors uniformly.
 */
#include "tavrolune-model/src/typed_yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::typed_yaml {

using tavrolune::Result;

namespace {

// ---- scalars under the YAML 1.2 core schema ----

bool all_of(std::string_view s, bool (*pred)(char)) {
    // Empty text is refused, so a bare "0x", "0o" or "-" never counts as a number.
    if (s.empty()) return false;
    for (const char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool parse_magnitude(std::string_view digits, int base, std::uint64_t& out) {
    // The whole text must be consumed and fit 64 bits; "18446744073709551616" fails with
    // result_out_of_range.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    return ec == std::errc{} && end == digits.data() + digits.size();
}

// The nearest float or double to a decimal text that matched the core schema's float form.
template <typename F>
F nearest(std::string_view digits, bool negative) {
    F value = 0;
    // The digits carry no sign; it is applied afterwards.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // On out-of-range, from_chars leaves value untouched, so the result is set here. "1e-400" as a
    // double gives 0, and "1e400" gives infinity.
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
    // Accepts "1.", ".5" and "2e-3"; refuses "." (no digits), "1e" (no exponent digits) and
    // anything with trailing text.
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
    // Empty text is null, which is also how a Null node resolves.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        s.kind = Scalar::Kind::Null;
        return s;
    }
    if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
        text == "FALSE") {
        s.kind = Scalar::Kind::Bool;
        // Every true form starts with 't' or 'T', and no false form does.
        s.boolean = text[0] == 't' || text[0] == 'T';
        return s;
    }
    std::uint64_t magnitude = 0;
    // Fills both the double and the float ahead of time so read_f32 can take integers. "-0" gives
    // negative false, so zero has one form.
    auto make_int = [&](bool negative) {
        s.kind = Scalar::Kind::Int;
        s.negative = negative && magnitude != 0;
        s.magnitude = magnitude;
        s.real = static_cast<double>(magnitude) * (s.negative ? -1.0 : 1.0);
        s.single = static_cast<float>(magnitude) * (s.negative ? -1.0f : 1.0f);
        return s;
    };
    // The prefixes are lower-case and unsigned only; "+0x1F" or "-0x1F" falls through and ends as
    // a string.
    if (text.size() > 2 && text[0] == '0' && text[1] == 'o' && all_of(text.substr(2), is_oct) &&
        parse_magnitude(text.substr(2), 8, magnitude))
        return make_int(false);
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && all_of(text.substr(2), is_hex) &&
        parse_magnitude(text.substr(2), 16, magnitude))
        return make_int(false);
    // text is not empty here, since empty text already resolved as null.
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
    // Checked on the full text, so a signed ".nan" stays a string.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        s.kind = Scalar::Kind::Float;
        s.real = std::numeric_limits<double>::quiet_NaN();
        s.single = std::numeric_limits<float>::quiet_NaN();
        return s;
    }
    // Tried after the integer forms, so "12" stays an Int while "12.0" becomes a Float.
    if (is_float_text(unsigned_text)) {
        s.kind = Scalar::Kind::Float;
        s.real = nearest<double>(unsigned_text, negative);
        s.single = nearest<float>(unsigned_text, negative);
        return s;
    }
    return s;  // a string
}

// ---- the document ----

// Builds one document from the parser's events, refusing nesting deeper than kMaxDepth and
// trees that aliases make larger than kMaxNodes (checked as the events come, so neither can cost
// more than the text itself).
class DocumentBuilder final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        // After an error every event is ignored, leaving the partial tree as it is.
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
        // Anchor 0 means none; the alias adds the shared node again without registering it.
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
    // Rvalue-qualified so the builder gives its nodes up. Moving a deque moves its storage without
    // relocating elements, so pointers such as the root stay valid.
    std::deque<DocNode> nodes() && { return std::move(nodes_); }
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
        // The size saturates at kMaxNodes + 1 instead of overflowing. Ten aliases to a 100-node
        // subtree add 1000, though only one copy is stored.
        parent.height = std::max(parent.height, child.height + 1);
        parent.size = child.size > kMaxNodes - parent.size ? kMaxNodes + 1 : parent.size + child.size;
        if (parent.size > kMaxNodes) fail("repetition limit exceeded");
    }
    void begin(DocNode::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
        if (error_) return;
        // With kMaxDepth containers already open, the next one fails.
        if (stack_.size() + 1 > kMaxDepth) return fail("recursion limit exceeded");
        DocNode* n = make(kind, tag, {});
        n->open = true;
        n->height = 1;
        if (anchor != 0) anchors_[anchor] = n;
        if (stack_.empty()) {
            root_ = n;
        } else {
            // A container is linked to its parent at once, but the parent's height and size grow
            // only in end(), when the child's are final.
            stack_.back()->items.push_back(n);
        }
        stack_.push_back(n);
    }
    void end() {
        // An end with nothing open is ignored.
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

std::string parser_message(const YAML::Exception& e) {
    // yaml-cpp marks are zero-based; messages show them one-based.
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

}  // namespace

Result<Document> Document::parse(std::string_view text) {
    // The parser is driven one document at a time, and never past the second: the library's
    // read-all call can be made to produce empty documents without end.
    std::istringstream stream{std::string(text)};
    DocumentBuilder builder;
    try {
        YAML::Parser parser(stream);
        // False when the text holds no document at all, e.g. empty input.
        if (!parser.HandleNextDocument(builder)) return schema_error("EOF while parsing a value");
        IgnoreEvents second;
        // Looks for a second document only after a clean first one, so the builder's own error is
        // reported instead.
        if (!builder.error() && parser.HandleNextDocument(second))
            return schema_error("deserializing from YAML containing more than one document is not supported");
    } catch (const YAML::DeepRecursion&) {
        return schema_error("recursion limit exceeded");
    } catch (const YAML::Exception& e) {
        return schema_error(parser_message(e));
    } catch (const std::exception& e) {
        return schema_error(std::string(e.what()));
    }
    if (builder.error()) return schema_error(*builder.error());
    // Reached when the document produced no node.
    if (builder.root() == nullptr) return schema_error("EOF while parsing a value");
    // Taken before the move empties the builder.
    const DocNode* root = builder.root();
    return Document{std::move(builder).nodes(), root};
}

bool is_map(const DocNode& n) noexcept { return n.kind == DocNode::Kind::Map; }
bool is_sequence(const DocNode& n) noexcept { return n.kind == DocNode::Kind::Sequence; }
bool is_scalar_like(const DocNode& n) noexcept {
    return n.kind == DocNode::Kind::Null || n.kind == DocNode::Kind::Scalar;
}

tavrolune::Error schema_error(std::string message) {
    return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument, std::move(message)};
}

Scalar resolve(const DocNode& node) {
    if (node.kind == DocNode::Kind::Null) return resolve_plain("");
    // Only plain scalars (tag "?") go through the core schema. A quoted or explicitly tagged
    // scalar keeps its raw text and reads as a string, so a quoted 'true' is no boolean.
    if (node.tag == "?") return resolve_plain(node.value);
    Scalar s;
    s.text = node.value;
    return s;
}

namespace {

std::string display_real(double value) {
    // NaN and infinities get fixed spellings.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string s = tavrolune::format_float(value);
    // An integral value gets ".0" so 2.0 shows as "2.0", not "2".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// What was found, in the words of the reader's messages.
std::string unexpected(const DocNode& node) {
    // Example: the plain scalar abc gives `string "abc"` in the quoting of quote_text.
    if (is_sequence(node)) return "sequence";
    if (is_map(node)) return "map";
    const Scalar s = resolve(node);
    switch (s.kind) {
        case Scalar::Kind::Null:
            return "unit";
        case Scalar::Kind::Bool:
            return s.boolean ? "boolean `true`" : "boolean `false`";
        case Scalar::Kind::Int:
            // Example: "-5" gives "integer `-5`".
            return "integer `" + std::string(s.negative ? "-" : "") + std::to_string(s.magnitude) + "`";
        case Scalar::Kind::Float:
            return "floating point `" + display_real(s.real) + "`";
        case Scalar::Kind::String:
            break;
    }
    return "string " + tavrolune::quote_text(s.text);
}

}  // namespace

tavrolune::Error invalid_type(const DocNode& node, std::string_view expected) {
    return schema_error("invalid type: " + unexpected(node) + ", expected " + std::string(expected));
}

std::string int_text(const Scalar& s) {
    return std::string(s.negative ? "-" : "") + std::to_string(s.magnitude);
}

bool is_null(const DocNode& node) { return is_scalar_like(node) && resolve(node).kind == Scalar::Kind::Null; }

std::optional<std::string_view> key_text(const DocNode& key) {
    // Only Scalar nodes resolving to strings are keys: plain 123 is refused, quoted "123"
    // accepted, and a null key refused.
    if (key.kind != DocNode::Kind::Scalar) return std::nullopt;
    const Scalar s = resolve(key);
    if (s.kind != Scalar::Kind::String) return std::nullopt;
    return s.text;
}

// ---- values ----

Result<bool> read_bool(const DocNode& node) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        // Only a plain true/false form qualifies; a quoted one resolves as a string and is
        // refused.
        if (s.kind == Scalar::Kind::Bool) return s.boolean;
    }
    return invalid_type(node, "a boolean");
}

Result<std::string> read_string(const DocNode& node) {
    // Requires a Scalar node, so an empty value (a Null node) is refused as "unit".
    if (node.kind == DocNode::Kind::Scalar) {
        const Scalar s = resolve(node);
        if (s.kind == Scalar::Kind::String) return std::string(s.text);
    }
    return invalid_type(node, "a string");
}

Result<float> read_f32(const DocNode& node) {
    if (is_scalar_like(node)) {
        const Scalar s = resolve(node);
        // Integers are accepted through their precomputed float, so large ones are rounded.
        if (s.kind == Scalar::Kind::Int || s.kind == Scalar::Kind::Float) return s.single;
    }
    return invalid_type(node, "f32");
}

Result<std::vector<std::uint64_t>> read_usize_sequence(const DocNode& node) {
    if (!is_sequence(node)) return invalid_type(node, "a sequence");
    std::vector<std::uint64_t> shape;
    shape.reserve(node.length());
    for (const DocNode* item : node.items) {
        const DocNode& element = *item;
        // Containers are not resolved; invalid_type then names them "sequence" or "map".
        const Scalar s = is_scalar_like(element) ? resolve(element) : Scalar{};
        if (!is_scalar_like(element) || s.kind != Scalar::Kind::Int) return invalid_type(element, "usize");
        // The value is shown in the message, e.g. "-3"; "-0" is not negative and reads as 0.
        if (s.negative) return schema_error("invalid value: integer `" + int_text(s) + "`, expected usize");
        shape.push_back(s.magnitude);
    }
    return shape;
}

Result<std::array<float, 2>> read_f32_pair(const DocNode& node) {
    if (!is_sequence(node)) return invalid_type(node, "an array of length 2");
    std::array<float, 2> pair{};
    const std::size_t count = node.length();
    // Elements are read before the length is judged, so [1, "a", 3] reports the invalid type of
    // "a" rather than the length.
    for (std::size_t i = 0; i < count && i < 2; ++i) {
        Result<float> value = read_f32(node.element(i));
        if (!value) return std::move(value).error();
        pair[i] = *value;
    }
    if (count < 2)
        return schema_error("invalid length " + std::to_string(count) + ", expected an array of length 2");
    if (count > 2)
        return schema_error("invalid length " + std::to_string(count) + ", expected 2 elements in sequence");
    return pair;
}

}  // namespace tavrolune_model::typed_yaml
