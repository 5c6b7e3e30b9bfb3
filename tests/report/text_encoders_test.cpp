/*
 * Checks the report's text encoders, byte-size format and part preview against tables of input and
 * exact expected bytes. Each function has its own table, and R stands in the expected text
 * wherever an input byte is not valid UTF-8. The last two tests feed shared input to several
 * encoders, to check properties that tables of short strings would miss. JSON strings are also
 * compared with python's own encoding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Strings, not char pointers, so that an input can hold a NUL; such literals need the s suffix, or
// they would end at it.
struct Case {
    std::string input;
    std::string expected;
};

TEST(SanitizeUtf8, RepairsEachBadByteAndKeepsWellFormedText) {
    // Each bad byte gives its own R, not one for a whole broken sequence: E2 82 at the end of the
    // text becomes two. Decoding resumes at the very next byte, so C3 before A leaves the A
    // intact.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x90\x8D\x88", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x90\x8D\x88"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the largest scalar value
        {"\x80", R},
        {"\xC0", R},
        {"\xC1\xBF", R + R},
        {"\xF5", R},
        {"\xFF", R},
        {"\xE0\x80\x80", R + R + R},   // overlong
        {"\xF0\x8F\xBF\xBF", R + R + R + R},  // overlong four-byte form
        {"\xE2\x82", R + R},           // cut at the end of the text
        {"\xC0\xAF", R + R},
        {"\xED\xA0\x80", R + R + R},   // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x28\xA1", R + "(" + R},
        {"\xC3" "A", R + "A"},         // a lead byte whose follower starts its own sequence
        {"\xE2\x82\xE2\x82\xAC", R + R + "\xE2\x82\xAC"},
        {"0123456789abcdef\xFF" "0123456789abcdef", "0123456789abcdef" + R + "0123456789abcdef"},
        {"nul\0byte"s, "nul\0byte"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
    }
}

TEST(EscapeJsonString, EscapesQuotesBackslashesAndControlBytesOnly) {
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\0"s, "\"\\u0000\""},
        {"\x1B[0m", "\"\\u001b[0m\""},
        {"\x1F\x0B", "\"\\u001f\\u000b\""},
        {"a/b\x7F", "\"a/b\x7F\""},
        {"\xC2\x85 \xE2\x80\xA8 \xEF\xBF\xBF", "\"\xC2\x85 \xE2\x80\xA8 \xEF\xBF\xBF\""},
        {"bad\xFF\"", "\"bad" + R + "\\\"\""},
    };
    std::string lines;
    for (const Case& c : cases) {
        EXPECT_EQ(escape_json_string(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
        // One JSON document per line works only because the encoder leaves no raw line feed.
        lines += escape_json_string(c.input) + "\n";
    }
    oracle::expect_python_json(lines, oracle::JsonCheck::lines);
}

TEST(EscapeXml, EscapesMarkupDropsControlsAndReplacesNonCharacters) {
    // Forbidden control characters vanish, while U+FFFE and U+FFFF become R. U+FFFD and U+FFFC
    // share the first two bytes EF BF with them and must stay, so the third byte has to decide.
    const std::vector<Case> cases = {
        {"", ""},
        {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
        {"\t\n\r", "\t\n\r"},
        {"a\0b\x01\x1F" "c"s, "abc"},
        {"\x7F", "\x7F"},
        {"\xC2\x85", "\xC2\x85"},
        {"\xEF\xBF\xBE", R},  // U+FFFE is no XML character
        {"\xEF\xBF\xBF", R},  // nor is U+FFFF
        {"x\xEF\xBF\xBE\xEF\xBF\xBFy", "x" + R + R + "y"},
        {"\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBB\xBF", "\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBB\xBF"},  // FFFD, FFFC, BOM stay
        {"\xFF<", R + "&lt;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_xml(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
    }
}

TEST(EscapeCsvCell, GuardsFormulasAndQuotesWhenNeeded) {
    // An apostrophe goes before a leading =, +, - or @, which a spreadsheet would read as a
    // formula. Blanks and line breaks in front are passed over, so two spaces and -5 get it just
    // before the minus. The guard comes before the quoting: -1,5 has its apostrophe inside the
    // quotes. A comma, quote or line feed calls for quotes; a tab alone does not.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"  -5", "  '-5"},
        {" =1", " '=1"},
        {"\t\r\n+1", "\"\t\r\n'+1\""},
        {"@", "'@"},
        {"a=b", "a=b"},
        {"a,b", "\"a,b\""},
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"-1,5", "\"'-1,5\""},
        {"\n", "\"\n\""},
        {"   ", "   "},
        {"tab\tand trailing ", "tab\tand trailing "},
        {"\0"s, "\0"s},
        {"\x7F", "\x7F"},
        {"\xFF=", R + "="},
        {"\"=", "\"\"\"=\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_csv_cell(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
    }
}

TEST(TerminalSafeText, EscapesControlsAndDisplayReordering) {
    struct TerminalCase {
        std::string input;
        bool keep_line_feeds;
        std::string expected;
    };
    // Each byte of an escaped character becomes \x and two upper-case hex digits. keep_line_feeds
    // spares the line feed alone; a carriage return is escaped either way. A backslash is copied,
    // so the four characters \x41 come out unchanged.
    const std::vector<TerminalCase> cases = {
        {"", false, ""},
        {"\r\n", true, "\\x0D\n"},
        {"\r\n", false, "\\x0D\\x0A"},
        {"a\tb", false, "a\tb"},
        {"\0"s, false, "\\x00"},
        {"\x1B]0;title\x07", true, "\\x1B]0;title\\x07"},
        {"\x7F", false, "\\x7F"},
        // C1 controls: U+009B is CSI, U+0090 DCS, U+009D OSC on many terminals.
        {"\xC2\x9B" "31m", false, "\\xC2\\x9B31m"},
        {"\xC2\x80\xC2\x9F", false, "\\xC2\\x80\\xC2\\x9F"},
        {"\xC2\xA0\xC3\x85\xC2\xBF", false, "\xC2\xA0\xC3\x85\xC2\xBF"},  // U+00A0 and later stay
        // Characters that reorder or break the displayed line: LRM, RLM,
        // LRE..RLO, LRI..PDI, LINE and PARAGRAPH SEPARATOR.
        {"part-0-\xE2\x80\xAEgnp.exe", false, "part-0-\\xE2\\x80\\xAEgnp.exe"},
        {"\xE2\x80\x8E\xE2\x80\x8F", false, "\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},
        {"\xE2\x80\xAA\xE2\x80\xAE", false, "\\xE2\\x80\\xAA\\xE2\\x80\\xAE"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", true, "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", true, "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        // Their neighbours stay: ZWJ, U+2027, NNBSP, U+2065, U+206A, the euro sign.
        {"\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x82\xAC", false,
         "\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x82\xAC"},
        {"\xEF\xBF\xBE", false, "\xEF\xBF\xBE"},
        {"\\x41", false, "\\x41"},
        {"\xC2", false, R},
        {"\x9B", false, R},  // a lone C1 byte is invalid UTF-8, not a control
        {"ok \xFF\x1B", true, "ok " + R + "\\x1B"},
    };
    for (const TerminalCase& c : cases) {
        EXPECT_EQ(terminal_safe_text(c.input, c.keep_line_feeds), c.expected)
            << "input: " << testing::PrintToString(c.input);
    }
}

TEST(FormatByteSize, BinaryUnitsWithThreeDecimals) {
    // The unit is chosen first and the number then rounded, not cut. One byte below 1 GiB
    // therefore stays in MiB, where 1023.999999 shows as 1024.000, and the tie 976.5625 shows as
    // 976.562. TiB is the last unit, so 2^50 bytes read 1024.000 TiB.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.000 KiB"},
        {1536, "1.500 KiB"},
        {1000000, "976.562 KiB"},
        {1048575, "1023.999 KiB"},
        {1048576, "1.000 MiB"},
        {1073741823, "1024.000 MiB"},
        {1073741824, "1.000 GiB"},
        {1ULL << 40, "1.000 TiB"},
        {1ULL << 50, "1024.000 TiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16777216.000 TiB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(format_byte_size(bytes), expected) << bytes;
    }
}

TEST(PartPreviewText, TextPartsOnlyCutByBytesAndMadeTerminalSafe) {
    MimePart text_part("1");
    text_part.content_type.value = "text/plain";
    // Eight bytes: two letters, CR, LF, three for the euro sign and the exclamation mark. Limits
    // of 5 and 6 fall inside the euro sign.
    text_part.text = "Hi\r\n\xE2\x82\xAC!";
    struct PreviewCase {
        std::string media_type;
        std::uint64_t preview_bytes;
        std::string expected;
    };
    // The limit counts bytes before escaping, so the result can be longer: a limit of 5 gives 10
    // bytes, as CR grows to four characters and the lone E2 to the three bytes of R.
    const std::vector<PreviewCase> cases = {
        {"text/plain", 512, "Hi\\x0D\n\xE2\x82\xAC!"},
        {"TEXT/Plain", 2, "Hi"},
        {"text/plain", 5, "Hi\\x0D\n" + R},        // cut after the first byte of the euro sign
        {"text/plain", 6, "Hi\\x0D\n" + R + R},    // after its second byte
        {"text/plain", 0, ""},
        {"image/png", 512, ""},
        {"multipart/mixed", 512, ""},
    };
    for (const PreviewCase& c : cases) {
        // The part keeps its text throughout, so the empty results for image/png and
        // multipart/mixed come from the type alone.
        text_part.content_type.value = c.media_type;
        EXPECT_EQ(part_preview_text(text_part, c.preview_bytes), c.expected) << c.media_type << " " << c.preview_bytes;
    }
}

// Every encoder's output is well-formed UTF-8 whatever bytes went in.
TEST(Encoders, OutputIsAlwaysWellFormedUtf8) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    // Doubling adds the seam FF 00. In ascending order no lead byte is followed by a continuation
    // byte, so all the bytes from 80 up are invalid where they stand.
    every_byte += every_byte;
    for (const std::string& out : {sanitize_utf8(every_byte), escape_xml(every_byte), escape_csv_cell(every_byte),
                                   terminal_safe_text(every_byte, true), escape_json_string(every_byte)}) {
        EXPECT_TRUE(is_valid_utf8(out));
        // Does not rest on is_valid_utf8: repairing well-formed text must change nothing.
        EXPECT_EQ(sanitize_utf8(out), out);
    }
    // Python encodes the decoded value again, so which bytes are escaped, and how, must match its
    // choice.
    oracle::expect_python_json(escape_json_string(every_byte), oracle::JsonCheck::compact_exact);
}

// The encoders skip quiet stretches several bytes at a time; a byte that needs
// escaping must be caught wherever it falls within such a stretch.
TEST(Encoders, SpecialBytesAreFoundAtEveryOffsetOfALongText) {
    // json leaves out the enclosing quotes, and an empty xml means the bytes are dropped.
    struct Special {
        std::string bytes;
        std::string json;
        std::string xml;
        std::string terminal;
    };
    // C2 A9 shares its first byte with the control C2 9B, and EF BC A1 with EF BF BF, yet both
    // must pass unchanged.
    const std::vector<Special> specials = {
        {"\"", "\\\"", "&quot;", "\""},
        {"\\", "\\\\", "\\", "\\"},
        {"\x01", "\\u0001", "", "\\x01"},
        {"\x1F", "\\u001f", "", "\\x1F"},
        {"&", "&", "&amp;", "&"},
        {"'", "'", "&apos;", "'"},
        {"<", "<", "&lt;", "<"},
        {"\x7F", "\x7F", "\x7F", "\\x7F"},
        {"\xC2\x9B", "\xC2\x9B", "\xC2\x9B", "\\xC2\\x9B"},
        {"\xC2\xA9", "\xC2\xA9", "\xC2\xA9", "\xC2\xA9"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF", R, "\xEF\xBF\xBF"},
        {"\xEF\xBC\xA1", "\xEF\xBC\xA1", "\xEF\xBC\xA1", "\xEF\xBC\xA1"},
        {"\xFF", R, R, R},
    };
    const std::string filler = "abcdefghijklmnopqrstuvwxyz";
    for (const Special& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string head = filler.substr(0, at);
            // head and tail always add up to the same 20 letters: 0 puts the special bytes first,
            // 20 last, and 3 puts them between abc and d to t.
            const std::string tail = filler.substr(at, 20 - at);
            const std::string input = head + special.bytes + tail;
            EXPECT_EQ(escape_json_string(input), "\"" + head + special.json + tail + "\"") << at;
            EXPECT_EQ(escape_xml(input), head + special.xml + tail) << at;
            EXPECT_EQ(terminal_safe_text(input, false), head + special.terminal + tail) << at;
        }
    }
}

}  // namespace
}  // namespace tarnwick
