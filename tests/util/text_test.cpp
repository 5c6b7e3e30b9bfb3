/*
 * Checks the byte-wise text helpers with tables of inputs and expected results. Only ASCII letters
 * are folded and only tab, line feed, carriage return and space are trimmed; UTF-8 sequences, NUL
 * and other control bytes pass through unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include "util/util.h"

namespace tarnwick {
namespace {

TEST(Text, TrimWhitespaceRemovesOnlyTabLfCrSpace) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The NUL row needs explicit lengths, since a plain literal would end at its first byte. The
    // no-break-space literal is split because the hex escape would otherwise take in abc as
    // further digits.
    const Case cases[] = {
        {"\t abc\r\n", "abc"},
        {"\vabc\f", "\vabc\f"},
        {std::string("\0abc\0", 5), std::string("\0abc\0", 5)},
        {"\xC2\xA0" "abc", "\xC2\xA0" "abc"},  // no-break space is an ordinary byte pair
        {" \t\r\n ", ""},
        {"", ""},
        {"  a b  ", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.input), c.expected) << c.input;
}

TEST(Text, AsciiLowerFoldsOnlyAtoZ) {
    EXPECT_EQ(ascii_lower("Content-TYPE"), "content-type");
    EXPECT_EQ(ascii_lower("\xC3\x84"), "\xC3\x84");
    EXPECT_EQ(ascii_lower("@[`{Z"), "@[`{z");  // the bytes next to the letter ranges stay
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    const std::string lowered = ascii_lower(all);
    for (int i = 0; i < 256; ++i) {
        const int expected = (i >= 'A' && i <= 'Z') ? i + 32 : i;
        // Without the cast, bytes from 0x80 up would compare as negative where char is signed.
        EXPECT_EQ(static_cast<unsigned char>(lowered[i]), expected) << i;
    }
}

TEST(Text, CaseInsensitiveComparisons) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
        bool starts;  // istarts_with(a, b)
    };
    // The two UTF-8 letters differ by 0x20 in the second byte, like an ASCII pair, yet must stay
    // distinct.
    const Case cases[] = {
        {"Subject", "SUBJECT", true, true},
        {"\xC3\xA4", "\xC3\x84", false, false},
        {"multipart/mixed", "Multipart/", false, true},
        {"text", "text/", false, false},
        {"", "", true, true},
        {"abc", "", false, true},
        {"[", "{", false, false},  // 0x5B and 0x7B differ by 0x20 but are not letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(istarts_with(c.a, c.b), c.starts) << c.a << " / " << c.b;
    }
}

TEST(Text, Unquote) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Outer whitespace is trimmed first, then quotes are removed only as a pair, so a lone quote
    // stays. Inner whitespace and bare quotes are kept; a backslash before the closing quote has
    // nothing to escape and remains.
    const Case cases[] = {
        {R"("a\"b")", R"(a"b)"},
        {R"("a\\b")", R"(a\b)"},
        {R"("abc\")", R"(abc\)"},
        {R"("")", ""},
        {R"(")", R"(")"},
        {R"("a)", R"("a)"},
        {R"(a")", R"(a")"},
        {" \" a \" ", " a "},
        {R"("a"b")", R"(a"b)"},
        {"  plain  ", "plain"},
        {"\"\t x \\\"\"", "\t x \""},
    };
    for (const auto& c : cases) EXPECT_EQ(unquote(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tarnwick
