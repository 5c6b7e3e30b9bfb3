/*
 * Checks how encoded words in header text are decoded and how single-byte charsets become UTF-8.
 * The decoding tests are tables of input and expected output run through one helper, which
 * compares the whole string, so text around a word is checked together with the word. The charset
 * tests call the converters directly with raw bytes and compare the result byte for byte. The two
 * halves meet where a word names a charset: its bytes are decoded first and then converted by that
 * name. No test depends on state left by another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/message.h"

namespace tarnwick {
namespace {

using Case = std::pair<std::string, std::string>;

// A failed row does not stop the later ones. The input is printed because a failure in any row
// reports this same source line.
void expect_decodes(const std::vector<Case>& cases) {
    for (const auto& [input, output] : cases) EXPECT_EQ(decode_encoded_words(input), output) << input;
}

// The examples of RFC 2047 sections 8 (headers and the display table).
TEST(DecodeEncodedWords, Rfc2047Examples) {
    // The iso-8859-8 row expects the decoded bytes unconverted, since that charset is not one the
    // converter knows. In the last row the gap between the words is dropped, so the blank in "(a
    // b)" comes from the underscore.
    expect_decodes({
        {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
        {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld J\xc3\xb8rn Simonsen <keld@dkuug.dk>"},
        {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "Andr\xc3\xa9 Pirard <PIRARD@vm1.ulg.ac.be>"},
        {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
         "If you can read this you understand the example."},
        {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
         "Nathaniel Borenstein <nsb@thumper.bellcore.com> (\xed\xe5\xec\xf9 \xef\xe1 \xe9\xec\xe8\xf4\xf0)"},
        {"=?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>", "Olle J\xc3\xa4rnefors <ojarnef@admin.kth.se>"},
        {"=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?= <paf@nada.kth.se>", "Patrik F\xc3\xa4ltstr\xc3\xb6m <paf@nada.kth.se>"},
        {"(=?ISO-8859-1?Q?a?=)", "(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
    });
}

// A gap is dropped only after a word that decoded: when the first word has the unknown encoding
// "x", the blank before the second stays.
TEST(DecodeEncodedWords, WhitespaceBetweenWords) {
    expect_decodes({
        {"Hello =?UTF-8?Q?W=C3=B6rld?=", "Hello W\xc3\xb6rld"},
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?=\t =?utf-8?b?Yg==?=", "ab"},
        {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
        // The gap after a decoded word goes even when the next word fails.
        {"=?utf-8?q?a?= =?utf-8?x?b?=", "a=?utf-8?x?b?="},
        {"=?utf-8?x?b?= =?utf-8?q?a?=", "=?utf-8?x?b?= a"},
        {"=?utf-8?q?a?=  trailing  ", "a  trailing  "},
        {"abc=?utf-8?q?x?=def", "abcxdef"},
    });
}

// Candidates that do not decode stay exactly as written.
TEST(DecodeEncodedWords, MalformedCandidatesStayAsWritten) {
    // A failed candidate is passed over whole: in "=?a?b?c =?utf-8?q?x?=" the first closing mark
    // is at the very end, so the good word inside stays undecoded too. In "=?utf-8?q?=" the
    // question mark that ends the encoding cannot also begin the closing mark.
    expect_decodes({
        {"=?utf-8?b?QQ=?=", "=?utf-8?b?QQ=?="},
        {"=?utf-8?q?a=zz?=", "=?utf-8?q?a=zz?="},
        {"=?utf-8?q?a_b?=", "a b"},
        {"=?a?b?c =?utf-8?q?x?=", "=?a?b?c =?utf-8?q?x?="},
        {"=?", "=?"},
        {"x=?", "x=?"},
        {"=?utf-8?q?abc", "=?utf-8?q?abc"},
        {"=?utf-8?q?=", "=?utf-8?q?="},
        {"=?utf-8?q?", "=?utf-8?q?"},
        {"=??q?x?=", "x"},
        {"=?utf-8??x?=", "=?utf-8??x?="},
        {"=?utf-8?q?" "?=", ""},  // split to dodge a trigraph
        {"=?utf-8?Q?a?b?=", "a?b"},
        {"=?utf-8*en?q?caf=E9?=", "caf\xe9"},  // a language suffix is not split off
        {"", ""},
        {"x", "x"},
        {"plain text", "plain text"},
        {"a =?utf-8?q?b?=c", "a bc"},
    });
}

TEST(DecodeEncodedWords, ConvertsTheWordsCharset) {
    // Blanks around the charset name and its letter case are ignored: "6Q==" is the byte E9, which
    // Latin-1 turns into C3 A9. The koi8-r byte comes through unconverted.
    expect_decodes({
        {"=?iso-8859-1?q?caf=E9?=", "caf\xc3\xa9"},
        {"=?windows-1252?q?=80?=", "\xe2\x82\xac"},
        {"=?koi8-r?q?=C1?=", "\xc1"},
        {"=? Latin1 ?B?6Q==?=", "\xc3\xa9"},
    });
}

TEST(CharsetToUtf8, RecognisedNamesOnly) {
    const std::string e9 = "caf\xe9";
    EXPECT_EQ(charset_to_utf8(e9, " ISO-8859-1 "), "caf\xc3\xa9");
    EXPECT_EQ(charset_to_utf8(e9, "latin-1"), "caf\xc3\xa9");
    EXPECT_EQ(charset_to_utf8("\x80", "CP1252"), "\xe2\x82\xac");
    // The same byte as in the row above, told apart by charset alone: U+0080 here, the euro sign
    // there.
    EXPECT_EQ(charset_to_utf8("\x80", "latin1"), "\xc2\x80");
    // Near misses such as "l1" and "iso8859-1" are not aliases. An unrecognised name returns the
    // bytes as they are, even where they are not valid UTF-8.
    for (const char* name : {"", "utf-8", "UTF8", "us-ascii", "ascii", "utf-16", "iso-8859-15", "iso8859-1", "l1",
                             "x-cp1252", "koi8-r"}) {
        EXPECT_EQ(charset_to_utf8(e9, name), e9) << name;
    }
}

TEST(CharsetToUtf8, Latin1MapsEveryByteToItsCodePoint) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string out = latin1_to_utf8(all);
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        if (b < 0x80) {
            expected.push_back(static_cast<char>(b));
        } else {
            // Two bytes suffice up to FF: E9 gives C0 | 3 = C3, then 80 | 29 = A9.
            expected.push_back(static_cast<char>(0xC0 | (b >> 6)));
            expected.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    EXPECT_EQ(out, expected);
}

// Takes lower-case digits only and checks nothing; a last unpaired digit is dropped.
std::string from_hex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

// Expected bytes taken from Python's cp1252 codec, with the five undefined
// bytes as C1 controls.
TEST(CharsetToUtf8, Windows1252HighControlsRange) {
    // Indexed by byte minus 0x80, so the order matters: 0x93 is entry 19, "e2809c".
    const std::vector<std::string> expected = {
        "e282ac", "c281",   "e2809a", "c692",   "e2809e", "e280a6", "e280a0", "e280a1",
        "cb86",   "e280b0", "c5a0",   "e280b9", "c592",   "c28d",   "c5bd",   "c28f",
        "c290",   "e28098", "e28099", "e2809c", "e2809d", "e280a2", "e28093", "e28094",
        "cb9c",   "e284a2", "c5a1",   "e280ba", "c593",   "c29d",   "c5be",   "c5b8",
    };
    for (int b = 0x80; b < 0xA0; ++b) {
        EXPECT_EQ(windows1252_to_utf8(std::string(1, static_cast<char>(b))), from_hex(expected[b - 0x80])) << b;
    }
    // From A0 up, windows-1252 agrees with Latin-1; A0 and FF are the two ends of that range.
    EXPECT_EQ(windows1252_to_utf8("\xe9"), "\xc3\xa9");
    EXPECT_EQ(windows1252_to_utf8("\xa0\xff"), "\xc2\xa0\xc3\xbf");
}

// Mixed runs: long ASCII stretches around many three-byte sequences, so the
// output buffer has to grow past its first estimate.
TEST(CharsetToUtf8, Windows1252MixedRunsOfEveryLength) {
    for (int euros = 0; euros < 40; ++euros) {
        for (int ascii : {0, 1, 7, 8, 9, 30}) {
            std::string input(static_cast<std::size_t>(euros), '\x80');
            input += std::string(static_cast<std::size_t>(ascii), 'a');
            // Ends with a three-byte and a two-byte result, so writing must go on correctly after
            // the ASCII run. With 39 euros and no ASCII, 41 input bytes become 122.
            input += "\x93\xe9";
            std::string expected;
            for (int i = 0; i < euros; ++i) expected += "\xe2\x82\xac";
            expected += std::string(static_cast<std::size_t>(ascii), 'a');
            expected += "\xe2\x80\x9c\xc3\xa9";
            EXPECT_EQ(windows1252_to_utf8(input), expected) << euros << "/" << ascii;
        }
    }
}

}  // namespace
}  // namespace tarnwick
