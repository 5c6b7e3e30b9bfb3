/*
 * Checks the decoders for base64, quoted-printable and percent escapes, and the function that
 * picks one by the name of the transfer encoding. Tables of small inputs fix the output and the
 * validity flag for malformed text; the base64 and quoted-printable tables are used again for
 * decoding under an allowance. Two independent references back up the base64 tables: OpenSSL's
 * encoder for well-formed data, and a plain decoder written here for random malformed data. Under
 * an allowance the output is cut short, yet the flag must still describe the whole input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "message/message.h"

namespace tarnwick {
namespace {

// The flag is the expected "valid" for base64 and the expected "clean" for quoted-printable.
struct FlagCase {
    std::string input;
    std::string output;
    bool flag;
};

// RFC 4648 section 10 test vectors.
TEST(DecodeBase64, Rfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& [encoded, plain] : vectors) {
        // Starts as the opposite of the expected flag, so a decoder that leaves it unwritten fails
        // the test.
        bool valid = false;
        EXPECT_EQ(decode_base64(encoded, &valid), plain) << encoded;
        EXPECT_TRUE(valid) << encoded;
    }
}

// Stray bytes are skipped and clear the flag, while decoding goes on behind them. A single sextet
// at the end has six bits, too few for a byte, and gives nothing. "QQ" without pads is accepted,
// but "QQ=" has begun its padding and not finished it, so it gives no byte and clears the flag.
const std::vector<FlagCase>& base64_cases() {
    static const std::vector<FlagCase> cases = {
        {"QUJD", "ABC", true},
        {"QUI=", "AB", true},
        {"QQ==", "A", true},
        {"QQ", "A", true},
        {"QUI", "AB", true},
        {"QU JD\r\n", "ABC", true},
        {"Q\tU\vJ\fD", "ABC", true},
        {"QQ = =", "A", true},  // whitespace between a sextet and its pads
        {"QQ== \r\n", "A", true},
        {"QR==", "A", true},  // leftover bits are not checked
        {"QU*JD", "ABC", false},
        {"=QUJD", "ABC", false},
        {"Q=UJD", "ABC", false},
        {"QUJD=", "ABC", false},
        {"Q", "", false},
        {"QUJDQ", "ABC", false},
        {"QQ=", "", false},
        {"QUJDQQ=", "ABC", false},
        {"QQ==QUJD", "A", false},  // nothing after a padded quantum is decoded
        {"QUI=QUJD", "AB", false},
        {"QQ===", "A", false},
        {"QQ=A=", "A", false},  // a sextet after '=' is skipped
        {"QU-J_D", "ABC", false},
        {"QU\xc3\xa9JD", "ABC", false},
        {std::string("QU\0JD", 5), "ABC", false},
        {"====", "", false},
        {"\r\n", "", true},
    };
    return cases;
}

TEST(DecodeBase64, LenientCasesAndValidity) {
    for (const FlagCase& c : base64_cases()) {
        bool valid = !c.flag;
        EXPECT_EQ(decode_base64(c.input, &valid), c.output) << c.input;
        EXPECT_EQ(valid, c.flag) << c.input;
    }
    EXPECT_EQ(decode_base64("QUJD"), "ABC");  // no flag is fine
    bool valid = false;
    EXPECT_EQ(decode_base64("", &valid), "");
    EXPECT_TRUE(valid);
}

// OpenSSL's encoder is an independent oracle; line lengths that are not a
// multiple of four move the line breaks inside quanta.
TEST(DecodeBase64, RoundTripsOpenSslEncodingWithLineBreaks) {
    std::mt19937 rng(12345);
    for (std::size_t size : {1u, 2u, 3u, 57u, 58u, 100u, 1000u, 4099u}) {
        std::string plain(size, '\0');
        for (char& c : plain) c = static_cast<char>(rng());
        // EVP_EncodeBlock also writes a terminating zero, hence the extra byte, but does not count
        // it in its result: one input byte needs room for 5 and returns 4.
        std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(plain.data()),
                                        static_cast<int>(size));
        encoded.resize(static_cast<std::size_t>(len));
        // 4 and 76 break between quanta, 75 and 77 inside them: a line of 75 holds 18 quanta and
        // three characters of the next.
        for (std::size_t line : {4u, 75u, 76u, 77u}) {
            std::string wrapped;
            for (std::size_t i = 0; i < encoded.size(); i += line) wrapped += encoded.substr(i, line) + "\r\n";
            bool valid = false;
            EXPECT_EQ(decode_base64(wrapped, &valid), plain) << size << "/" << line;
            EXPECT_TRUE(valid);
        }
    }
}

// The decoder's rules one byte at a time, with none of its fast paths: the
// oracle for inputs that put line breaks, pads and stray bytes anywhere in
// the runs that the fast paths take whole.
std::string one_byte_at_a_time(std::string_view in, bool& ok) {
    // Sorts a byte into a sextet (0 to 63), whitespace (64), a pad (65) or anything else (66). The
    // tests below rely on sextets being the values under 64.
    const auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return 65;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 64;
        return 66;
    };
    ok = true;
    std::string out;
    // Holds the quantum being filled; a pad is stored as 65, so that emit can tell it from a
    // sextet.
    int slot[4] = {0, 0, 0, 0};
    int filled = 0;
    bool pad_seen = false;
    const auto emit = [&] {
        // An open group of two or three sextets gives one byte less than its length. Slots beyond
        // it may hold values of the previous quantum, but they reach only bytes that are not
        // appended.
        int bytes = filled - 1;
        // For "QQ==" the slots are 16, 16, 65, 65, so one byte is kept: 16 << 2 with 16 >> 4 gives
        // 65, "A".
        if (filled == 4) bytes = slot[2] == 65 ? 1 : (slot[3] == 65 ? 2 : 3);
        const int s2 = slot[2] == 65 ? 0 : slot[2];
        const int s3 = slot[3] == 65 ? 0 : slot[3];
        const char three[3] = {static_cast<char>((slot[0] << 2) | (slot[1] >> 4)),
                               static_cast<char>(((slot[1] & 0x0F) << 4) | (s2 >> 2)),
                               static_cast<char>(((s2 & 0x03) << 6) | s3)};
        out.append(three, static_cast<std::size_t>(bytes));
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int v = value(static_cast<unsigned char>(in[i]));
        if (v == 64) continue;
        // Three things are refused: a byte outside the alphabet, a pad in the first two places,
        // and a sextet after a pad. They take no slot, so in "QQ=A=" the second '=' still
        // completes the quantum and "A" comes out.
        if (v == 66 || (v == 65 && filled < 2) || (v < 64 && pad_seen)) {
            ok = false;
            continue;
        }
        if (v == 65) pad_seen = true;
        slot[filled++] = v;
        if (filled < 4) continue;
        emit();
        filled = 0;
        if (pad_seen) {
            // A padded quantum ends the data. Whitespace may follow; the first other byte clears
            // the flag and is not decoded.
            for (++i; i < in.size(); ++i) {
                if (value(static_cast<unsigned char>(in[i])) != 64) {
                    ok = false;
                    break;
                }
            }
            // The quantum is complete, so the mark is taken back; left set, it would make the
            // check after the loop report unfinished padding.
            pad_seen = false;
            break;
        }
    }
    // Reached with a group still open when the input ends early. One sextet, or a group whose
    // padding has begun, is an error and gives no bytes; two or three plain sextets are accepted.
    if (filled == 1 || pad_seen) {
        ok = false;
    } else if (filled >= 2) {
        emit();
    }
    return out;
}

// Long runs of the alphabet with line breaks, pads and other bytes dropped
// in anywhere, under allowances that end the room inside, at and past the
// runs the decoder takes 32 bytes at a time.
TEST(DecodeBase64, AgreesWithTheRulesOneByteAtATime) {
    // The fixed seed repeats the same inputs, so a failing round can be run again.
    std::mt19937 rng(20261217);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The zero byte needs the counted constructor, since a literal "\0" would convert to an empty
    // string.
    const std::vector<std::string> others = {"\n", "\r\n", " ", "=", "==", "*", std::string(1, '\0'), "\x80", "-", "_"};
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        const std::size_t size = rng() % 400;
        // Drawn once per round, from 8 to 207: low values scatter breaks through the text, high
        // ones leave long clean runs.
        const unsigned other_every = 8 + rng() % 200;
        while (input.size() < size) {
            if (rng() % other_every == 0) {
                input += others[rng() % others.size()];
            } else {
                input += alphabet[rng() % alphabet.size()];
            }
        }
        bool expected_ok = false;
        const std::string expected = one_byte_at_a_time(input, expected_ok);
        bool ok = !expected_ok;
        EXPECT_EQ(decode_base64(input, &ok), expected) << input;
        EXPECT_EQ(ok, expected_ok) << input;
        // 32 characters decode to 24 bytes, so 23 and 24 end the room just inside and just at the
        // end of a first run; 31 to 33 do the same around 32 bytes of output.
        for (const std::uint64_t allowance : {std::uint64_t{0}, std::uint64_t{23}, std::uint64_t{24},
                                              std::uint64_t{31}, std::uint64_t{32}, std::uint64_t{33},
                                              std::uint64_t{56}, std::uint64_t{100}}) {
            bool truncated = false;
            ok = !expected_ok;
            EXPECT_EQ(decode_base64(input, &ok, allowance, &truncated), expected.substr(0, allowance))
                << input << " @" << allowance;
            EXPECT_EQ(ok, expected_ok) << input << " @" << allowance;
            EXPECT_EQ(truncated, expected.size() > allowance) << input << " @" << allowance;
        }
        // Ends at the first failing round; the rest would bury its input under further output.
        if (::testing::Test::HasFailure()) return;
    }
}

// Hex digits count in either case, and a '=' before CRLF or a bare LF joins the lines. A broken
// escape stays in the output as written and clears the flag. After it decoding resumes at the next
// byte, so "==41" gives "=A". A blank between '=' and the line end makes the escape broken, while
// raw bytes above 0x7F pass without clearing the flag.
const std::vector<FlagCase>& qp_cases() {
    static const std::vector<FlagCase> cases = {
        {"a=3Db", "a=b", true},
        {"a=3db", "a=b", true},
        {"=c3=A9", "\xc3\xa9", true},
        {"a=\r\nb", "ab", true},
        {"a=\nb", "ab", true},
        {"a=", "a=", false},
        {"=4", "=4", false},
        {"=G1", "=G1", false},
        {"=4G", "=4G", false},
        {"a= \r\nb", "a= \r\nb", false},
        {"=\rX", "=\rX", false},
        {"==41", "=A", false},  // decoding resumes right after a literal '='
        {"a_b", "a_b", true},
        {"line  \r\nnext\t\n", "line  \r\nnext\t\n", true},
        {"\x80\xff=FF", "\x80\xff\xff", true},
        {"", "", true},
    };
    return cases;
}

TEST(DecodeQuotedPrintable, CasesAndCleanFlag) {
    for (const FlagCase& c : qp_cases()) {
        bool clean = !c.flag;
        EXPECT_EQ(decode_quoted_printable(c.input, false, &clean), c.output) << c.input;
        EXPECT_EQ(clean, c.flag) << c.input;
    }
}

TEST(DecodeQuotedPrintable, EncodedWordModeTurnsUnderscoreIntoSpace) {
    bool clean = false;
    // The underscore written as =5F stays an underscore, since it comes from an escape and not
    // from the text.
    EXPECT_EQ(decode_quoted_printable("a_b=5F_", true, &clean), "a b_ ");
    EXPECT_TRUE(clean);
    EXPECT_EQ(decode_quoted_printable("a_b", false), "a_b");
}

TEST(PercentDecode, Cases) {
    // Broken escapes stay as written, with no flag to report them. In "%%41" the first '%' is kept
    // and the second starts a good escape, giving "%A". A '+' is not a space here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b", "a b"},   {"%e2%82%ac", "\xe2\x82\xac"}, {"%E2%82%AC", "\xe2\x82\xac"},
        {"100%", "100%"},   {"%2", "%2"},                  {"%zz", "%zz"},
        {"%%41", "%A"},     {"a+b", "a+b"},                {"", ""},
        {"%4g%41", "%4gA"},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(percent_decode(input), output) << input;
}

TEST(DecodeTransferEncoding, DispatchesOnTrimmedLowerCasedName) {
    struct Case {
        std::string body, name, output;
        bool ok;
    };
    // An empty or blank name counts as no encoding and is fine; an unknown name returns the body
    // unchanged but clears the flag. Blanks are trimmed at the ends only, so "base 64" is unknown.
    const std::vector<Case> cases = {
        {"QUJD", " Base64 ", "ABC", true},
        {"QUJD*", "base64", "ABC", false},
        {"a=3Db_", "QUOTED-PRINTABLE", "a=b_", true},
        {"a=zz", "quoted-printable", "a=zz", false},
        {"QUJD", "x-uuencode", "QUJD", false},
        {"QUJD", "", "QUJD", true},
        {"QUJD", " \t", "QUJD", true},
        {"=41", "7BIT", "=41", true},
        {"=41", "8bit", "=41", true},
        {"=41", "Binary", "=41", true},
        {"QUJD", "base 64", "QUJD", false},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(decode_transfer_encoding(c.body, c.name, &ok), c.output) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
    }
}

// Under an allowance the kept bytes are the prefix of the full result, the
// flag is the full decode's, and "truncated" says the full result is longer.
TEST(DecoderAllowance, KeepsPrefixFlagsAndTruncationOfTheFullDecode) {
    struct Input {
        std::string body;
        std::string name;
    };
    std::vector<Input> inputs;
    for (const FlagCase& c : base64_cases()) inputs.push_back({c.input, "base64"});
    for (const FlagCase& c : qp_cases()) inputs.push_back({c.input, "quoted-printable"});
    inputs.push_back({"Zm9vYmFyZm9vYmFy\r\nZm9vYmFy", "base64"});
    inputs.push_back({"abc", "7bit"});
    inputs.push_back({"abc", "x-unknown"});
    inputs.push_back({"", "base64"});

    for (const Input& in : inputs) {
        // The decode without an allowance is the reference, so malformed rows need no expected
        // values of their own here.
        bool full_ok = false;
        const std::string full = decode_transfer_encoding(in.body, in.name, &full_ok);
        // Runs from nothing to two bytes past the full length. For "ABC" that is 0 to 5, and the
        // result counts as truncated at 0, 1 and 2 but not at exactly 3.
        for (std::uint64_t allowance = 0; allowance <= full.size() + 2; ++allowance) {
            bool ok = !full_ok;
            bool truncated = false;
            const std::string kept = decode_transfer_encoding(in.body, in.name, &ok, allowance, &truncated);
            EXPECT_EQ(kept, full.substr(0, allowance)) << in.name << " " << in.body << " @" << allowance;
            EXPECT_EQ(ok, full_ok) << in.body << " @" << allowance;
            EXPECT_EQ(truncated, full.size() > allowance) << in.body << " @" << allowance;
        }
    }
}

TEST(DecoderAllowance, StoresNoMoreThanTheAllowanceOfALargeBody) {
    const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";  // one padded quantum at the end
    std::string body;
    // Each line decodes to 24 bytes, so the full result would be 480000 bytes against an allowance
    // of 10.
    for (int i = 0; i < 20000; ++i) body += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\r\n";
    bool valid = false;
    bool truncated = false;
    const std::string kept = decode_base64(body, &valid, 10, &truncated);
    EXPECT_EQ(kept, "ABCDEFGHIJ");
    // The capacity, not the size, shows that no buffer was reserved for the full result.
    EXPECT_LE(kept.capacity(), 64u);
    EXPECT_TRUE(valid);
    EXPECT_TRUE(truncated);

    // Malformation far past the allowance still clears the flag.
    body += "*";
    decode_base64(body, &valid, 10, &truncated);
    EXPECT_FALSE(valid);
    // With an allowance of 0 nothing is kept, yet the '*' added above must still be noticed and
    // the result still counts as truncated.
    decode_base64(body + line, &valid, 0, &truncated);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace tarnwick
