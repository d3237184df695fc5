/*
 * Tests the text helpers: duration and float formatting, quoting and control escaping for log
 * lines and for JSON, UTF-8 validation and lossy repair, fourcc text, trimming and splitting on
 * Unicode white space, and the RecordForm and list_form builders that produce the detailed record
 * forms. Each table row is traced by its input, and inputs that may hold raw bytes are passed
 * through quote_text first so that the trace stays readable.
 */
#include "tavrolune-core/src/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

namespace tavrolune {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, StandardTimeSpanForm) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // The largest unit the value reaches is chosen from ns, µs, ms and s, and the amount is
    // written as a decimal with no trailing zeros. For example, 2'000'417'000 ns is 2.000417 s.
    // Seconds do not roll over into minutes, so 60'000'000'000 ns gives "60s".
    const Case cases[] = {
        {1'500'000, "1.5ms"},
        {830'000, "830\u00b5s"},
        {2'000'417'000, "2.000417s"},
        {12, "12ns"},
        {0, "0ns"},
        {999, "999ns"},
        {1'000, "1\u00b5s"},
        {1'001, "1.001\u00b5s"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {1'000'000'001, "1.000000001s"},
        {60'000'000'000, "60s"},
        {1'234'500, "1.2345ms"},
        {1'234'567, "1.234567ms"},
        {33'410'000, "33.41ms"},
        {-5, "0ns"},  // a clock that reads earlier counts as no time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(format_duration(nanoseconds{c.ns}), c.text);
    }
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nend\ttab\r", "\"line\\nend\\ttab\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        // Bytes that are not UTF-8 cannot reach a log line raw.
        {"/dev/\xff", "\"/dev/\\xFF\""},
        {"cut \xe2\x82", "\"cut \\xE2\\x82\""},
        {"\xc3(\"", "\"\\xC3(\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(quote_text(c.in), c.out);
    }
}

TEST(EscapeControls, EscapesControlsAndBrokenUtf8Only) {
    // Escapes the same controls and broken bytes as quote_text, including DEL, but adds no quotes
    // and leaves quotes and backslashes alone.
    EXPECT_EQ(escape_controls("rt/camera/h264"), "rt/camera/h264");
    EXPECT_EQ(escape_controls("a\"b\\c caf\xc3\xa9"), "a\"b\\c caf\xc3\xa9");
    EXPECT_EQ(escape_controls("x\n[INFO] forged\r\x1b[2J\x7f"), "x\\n[INFO] forged\\r\\u{1b}[2J\\u{7f}");
    EXPECT_EQ(escape_controls("\xff"), "\\xFF");
}

TEST(Quoted, JsonStringsUseJsonEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"tcp/127.0.0.1:7447", "\"tcp/127.0.0.1:7447\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string{'\x1b', '\0', '\x7f'}, "\"\\u001b\\u0000\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(json_quote(c.in), c.out);
    }
}

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A valid prefix that is cut short becomes a single replacement. A byte that can neither start
    // nor continue a sequence becomes one replacement each, such as C0, or A0 after ED. A stray
    // continuation byte after a complete character gets its own replacement.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xff", r},
        {"a\xe2\x82z", "a" + r + "z"},  // a three-byte sequence cut short is one replacement
        {"\xe2\x82", r},                // also at the end
        {"\xc0\xaf", r + r},            // an overlong lead byte begins nothing
        {"\xed\xa0\x80", r + r + r},    // nor does a surrogate's second byte follow ED
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xe2\x82(", r + "("},
        {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80" + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quote_text(c.in));
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
}

TEST(FourccText, FourBytesWhenTheyAreTextElseTheirEscapedForm) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // A byte that is not text is written with a lower-case \x escape, and quote, double quote, tab
    // and newline are backslash-escaped, while text bytes stand as themselves.
    const Case cases[] = {
        {0x56595559, "YUYV"},
        {0x41424752, "RGBA"},
        {0x2759FF56, "V\\xffY\\'"},
        {0x0A0922FF, "\\xff\\\"\\t\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fourcc_text(c.code), c.text);
    }
}

TEST(Utf8, AcceptsWellFormedAndRefusesEverythingElse) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Only well-formed UTF-8 is accepted: overlong forms, surrogates, values past U+10FFFF, lone
    // continuation bytes and cut-short sequences all fail. Empty text and an embedded NUL count as
    // valid.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // two, three and four bytes
        {"\xf4\x8f\xbf\xbf", true},                           // U+10FFFF, the last code point
        {"\xff", false},
        {"\xc3(", false},             // a lead byte without its continuation
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong in three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},              // a continuation byte alone
        {std::string("nul\0inside", 11), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quote_text(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(WhiteSpace, TrimAndSplitUseTheUnicodeProperty) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::vector<std::string> words;
    };
    // No-break space, ideographic space, line separator and NEL all count as white space, but
    // zero-width space does not. Empty or all-blank text gives no words. The words are copied into
    // strings before they are compared.
    const Case cases[] = {
        {"", "", {}},
        {" \t\r\n\v\f", "", {}},
        {"  a b  ", "a b", {"a", "b"}},
        {"\xc2\xa0x\xe3\x80\x80", "x", {"x"}},  // no-break and ideographic space
        {"a\xe2\x80\xa8"
         "b\xc2\x85"
         "c",
         "a\xe2\x80\xa8"
         "b\xc2\x85"
         "c",
         {"a", "b", "c"}},                                      // separator, NEL
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx", {"\xe2\x80\x8bx"}},  // zero-width space is not white space
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quote_text(c.text));
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
        const auto words = split_white_space(c.text);
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
    }
}

TEST(RecordForm, NameFieldsAndNesting) {
    // A record with no fields prints only its name. field inserts its value as given, text quotes
    // the value, and number writes an integer. Fields are joined by ", " inside "{ }", so a
    // finished record passed to field nests without quotes.
    EXPECT_EQ(RecordForm("DlOpenUnknown").str(), "DlOpenUnknown");
    EXPECT_EQ(RecordForm("TfLiteError").text("msg", "TfLiteCancelled").number("code", std::uint64_t{8}).str(),
              "TfLiteError { msg: \"TfLiteCancelled\", code: 8 }");
    const std::string inner = RecordForm("Custom").field("kind", "Other").text("error", "bad").str();
    EXPECT_EQ(RecordForm("ModelError").field("kind", "Io").field("source", inner).str(),
              "ModelError { kind: Io, source: Custom { kind: Other, error: \"bad\" } }");
    EXPECT_EQ(
        RecordForm("TfLiteError").text("msg", "TfLiteRuntimeError").number("code", std::int64_t{1}).str(),
        "TfLiteError { msg: \"TfLiteRuntimeError\", code: 1 }");
    // A text source shows escaped in the record.
    EXPECT_EQ(
        RecordForm("ModelError").field("kind", "Decoding").field("source", quote_text("say \"hi\"\n")).str(),
        "ModelError { kind: Decoding, source: \"say \\\"hi\\\"\\n\" }");
}

TEST(FormatFloat, ShortestRoundTripForms) {
    struct Case {
        double value;
        const char* plain;
        const char* detailed;
    };
    // format_float writes the shortest digits that read back to the same value, always in plain
    // decimal. format_float_detailed adds ".0" to whole numbers and switches to exponent form
    // outside its range, so 9999999999999998.0 stays below 1e16 and keeps the decimal form.
    const Case cases[] = {
        {0.5, "0.5", "0.5"},
        {1.0, "1", "1.0"},
        {-2.0, "-2", "-2.0"},
        {0.1, "0.1", "0.1"},
        {10.0, "10", "10.0"},
        {24.5, "24.5", "24.5"},
        {25.0, "25", "25.0"},
        {1e20, "100000000000000000000", "1e20"},
        {1.5e-7, "0.00000015", "1.5e-7"},
        // The exponent form starts below 0.0001 and at 1e16.
        {0.0001, "0.0001", "0.0001"},
        {0.00005, "0.00005", "5e-5"},
        {1e-5, "0.00001", "1e-5"},
        {-0.00002, "-0.00002", "-2e-5"},
        {1e16, "10000000000000000", "1e16"},
        {1.5e16, "15000000000000000", "1.5e16"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
        {0.0, "0", "0.0"},
        // Storage amounts: bytes over 2^20 or 2^30.
        {1073741823.0 / 1048576.0, "1023.9999990463257", "1023.9999990463257"},
        {1073741824.0 / 1073741824.0, "1", "1.0"},
        // Compression ratios of 1,228,800 bytes into 12,288 and into 30,720.
        {12288.0 / 1228800.0 * 100.0, "1", "1.0"},
        {30720.0 / 1228800.0 * 100.0, "2.5", "2.5"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(format_float(c.value), c.plain);
        EXPECT_EQ(format_float_detailed(c.value), c.detailed);
    }
    // Single precision prints its own shortest form, not the widened double's digits.
    EXPECT_EQ(format_float(0.1f), "0.1");
    // The float overloads give 0.45 and 0.7, not the longer digits of the same values widened to
    // double.
    EXPECT_EQ(format_float_detailed(0.45f), "0.45");
    EXPECT_EQ(format_float_detailed(0.7f), "0.7");
    EXPECT_EQ(format_float_detailed(1e16f), "1e16");
}

TEST(RecordForm, ListsAndOperatingSystemErrors) {
    // Joins strings that are already formatted with ", " inside brackets, and gives "[]" for an
    // empty list.
    EXPECT_EQ(list_form({"1", "4", "8400"}), "[1, 4, 8400]");
    EXPECT_EQ(list_form({}), "[]");
    EXPECT_EQ(list_form({quote_text("rt/camera/h264"), quote_text("rt/camera/info")}),
              "[\"rt/camera/h264\", \"rt/camera/info\"]");
    const std::string entry = RecordForm("Boxes")
                                  .field("decoder", "Yolov8")
                                  .field("dtype", "Float32")
                                  .text("name", "boxes")
                                  .field("quantization", "None")
                                  .field("shape", list_form({"1", "4", "8400"}))
                                  .str();
    EXPECT_EQ(
        "Boxes(" + entry + ")",
        "Boxes(Boxes { decoder: Yolov8, dtype: Float32, name: \"boxes\", quantization: None, shape: [1, 4, "
        "8400] })");
    // An Os record holds the errno, io_kind_name's kind and the quoted system text. io_kind_name
    // calls ESRCH Uncategorized, which differs from kind_of_errno.
    EXPECT_EQ(os_error_detailed(ENOENT),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(os_error_detailed(EPERM),
              "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }");
    EXPECT_EQ(io_kind_name(ESRCH), "Uncategorized");
    EXPECT_EQ(io_kind_name(ECONNABORTED), "ConnectionAborted");
    EXPECT_EQ(RecordForm("Custom").field("kind", "InvalidInput").text("error", "g2d_blit failed").str(),
              "Custom { kind: InvalidInput, error: \"g2d_blit failed\" }");
}

}  // namespace
}  // namespace tavrolune
