/*
 * Out-of-line parts of the CDR codec: a field path as text, the size pass's overflow report, the
 * header check, text decoding and the reader's error messages. Each reader failure helper ends in
 * fail, which keeps only the first failure, with its field path and body offset, and sets failed_
 * so that later field reads return at once. error then wraps that text as a Protocol error
 * prefixed with the type name.
 */
#include "tavrolune-msgs/src/cdr.hpp"

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_msgs::cdr {

// Joins named entries with dots and puts [i] after any entry that holds an index. An unnamed entry
// adds only its index, or nothing when it has none. Entries deeper than kMaxDepth were never
// stored, so only the outermost eight appear. Example: entries boxes with index 3 and track, with
// leaf "id", give "boxes[3].track.id".
std::string FieldPath::to_string(const char* leaf) const {
    std::string out;
    const std::size_t shown = depth_ < kMaxDepth ? depth_ : kMaxDepth;
    for (std::size_t i = 0; i < shown; ++i) {
        if (entries_[i].name == nullptr) {
            if (entries_[i].index == kNoIndex) continue;
        } else {
            if (!out.empty()) out += '.';
            out += entries_[i].name;
        }
        if (entries_[i].index != kNoIndex) out += "[" + std::to_string(entries_[i].index) + "]";
    }
    if (leaf != nullptr) {
        if (!out.empty()) out += '.';
        out += leaf;
    }
    // A failure with no recorded path and no leaf name is still placed, as "body".
    return out.empty() ? std::string("body") : out;
}

void CdrSizer::fail(const char* name, std::size_t size) {
    // Only the first field that is too long is reported, but pos_ still adds up the rest, so the
    // pass runs to the end either way.
    if (!error_.empty()) return;
    error_ = path_.to_string(name) + ": " + std::to_string(size) + " elements do not fit a 32-bit length";
}

tavrolune::Result<CdrReader> CdrReader::open(std::span<const std::uint8_t> payload) {
    if (payload.size() < kHeaderSize) {
        return tavrolune::Error{tavrolune::ErrorKind::Protocol,
                                "payload of " + std::to_string(payload.size()) +
                                    " bytes is shorter than the 4-byte encapsulation header"};
    }
    // Byte 1 names the representation: 0/1 plain CDR big/little endian, 2/3 the parameter-list
    // forms, read alike for these types. Bytes 0, 2 and 3 carry nothing a reader needs.
    const std::uint8_t kind = payload[1];
    if (kind > 3) {
        return tavrolune::Error{tavrolune::ErrorKind::Protocol, "encapsulation header representation " +
                                                                    std::to_string(kind) +
                                                                    " is not CDR (second byte 0 to 3)"};
    }
    // An even representation byte means big endian: 0 and 2 read big endian, 1 and 3 little
    // endian.
    return CdrReader{payload.data() + kHeaderSize, payload.size() - kHeaderSize, (kind & 1u) == 0};
}

void CdrReader::text(const char* name, std::string& value) {
    std::uint32_t n = 0;
    if (!count(name, n)) return;
    if (n == 0) {  // no terminator at all: still an empty text
        value.clear();
        return;
    }
    // The length counts the terminator, so a length of 5 needs 5 bytes here, yields a 4-byte text
    // and moves pos_ by 5. A length that runs past the end fails before anything is copied and
    // leaves value as it was.
    if (!need(n, name)) return;
    const std::uint8_t* bytes = body_ + pos_;
    // The last byte is the terminator; it is dropped without being looked at.
    if (!tavrolune::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes), n - 1))) {
        // pos_ has not moved yet, so the reported offset is where the text bytes start.
        fail(name, "text of " + std::to_string(n - 1) + " bytes is not UTF-8");
        return;
    }
    // resize + copy rather than assign: a text decoded into a kept message reuses its storage.
    value.resize(n - 1);
    std::memcpy(value.data(), bytes, n - 1);
    pos_ += n;
}

void CdrReader::fail_short(const char* name, std::size_t n) {
    fail(name, "needs " + std::to_string(n) + " bytes, " + std::to_string(size_ - pos_) + " left");
}

void CdrReader::fail_boolean(const char* name, std::uint8_t b) {
    fail(name, "boolean byte is " + std::to_string(b) + ", not 0 or 1");
}

void CdrReader::fail_count(const char* name, std::uint32_t n, std::size_t min_bytes) {
    fail(name,
         "count " + std::to_string(n) + " exceeds the " + std::to_string(size_ - pos_) + " bytes left" +
             (min_bytes > 1 ? " at " + std::to_string(min_bytes) + " bytes or more each" : std::string()));
}

void CdrReader::fail(const char* name, const std::string& what) {
    if (failed_) return;
    failed_ = true;
    error_ = path_.to_string(name) + ": " + what + " at body offset " + std::to_string(pos_);
}

tavrolune::Error CdrReader::error(std::string_view type_name) const {
    return tavrolune::Error{tavrolune::ErrorKind::Protocol,
                            "decode " + std::string(type_name) + ": " + error_};
}

}  // namespace tavrolune_msgs::cdr
