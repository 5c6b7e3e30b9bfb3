#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "message/message.h"

namespace tarnwick {
namespace {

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
        bool valid = false;
        EXPECT_EQ(decode_base64(encoded, &valid), plain) << encoded;
        EXPECT_TRUE(valid) << encoded;
    }
}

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
        std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(plain.data()),
                                        static_cast<int>(size));
        encoded.resize(static_cast<std::size_t>(len));
        for (std::size_t line : {4u, 75u, 76u, 77u}) {
            std::string wrapped;
            for (std::size_t i = 0; i < encoded.size(); i += line) wrapped += encoded.substr(i, line) + "\r\n";
            bool valid = false;
            EXPECT_EQ(decode_base64(wrapped, &valid), plain) << size << "/" << line;
            EXPECT_TRUE(valid);
        }
    }
}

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
    EXPECT_EQ(decode_quoted_printable("a_b=5F_", true, &clean), "a b_ ");
    EXPECT_TRUE(clean);
    EXPECT_EQ(decode_quoted_printable("a_b", false), "a_b");
}

TEST(PercentDecode, Cases) {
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
        bool full_ok = false;
        const std::string full = decode_transfer_encoding(in.body, in.name, &full_ok);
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
    for (int i = 0; i < 20000; ++i) body += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\r\n";
    bool valid = false;
    bool truncated = false;
    const std::string kept = decode_base64(body, &valid, 10, &truncated);
    EXPECT_EQ(kept, "ABCDEFGHIJ");
    EXPECT_LE(kept.capacity(), 64u);
    EXPECT_TRUE(valid);
    EXPECT_TRUE(truncated);

    // Malformation far past the allowance still clears the flag.
    body += "*";
    decode_base64(body, &valid, 10, &truncated);
    EXPECT_FALSE(valid);
    decode_base64(body + line, &valid, 0, &truncated);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace tarnwick
