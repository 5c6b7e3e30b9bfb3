#include <openssl/evp.h>

#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "util/util.h"

namespace tarnwick {
namespace {

std::string openssl_md5_hex(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_md5(), nullptr), 1);
    Md5Digest digest{};
    for (unsigned i = 0; i < size && i < digest.size(); ++i) digest[i] = out[i];
    return md5_hex(digest);
}

// Every length around the one- and two-block paddings, and a few long
// inputs, against OpenSSL.
TEST(Md5, MatchesOpenSslAcrossPaddingBoundaries) {
    std::mt19937 gen(7);
    for (std::size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        EXPECT_EQ(md5_hex(md5(bytes)), openssl_md5_hex(bytes)) << size;
    }
}

// RFC 1321's own suite, the APOP digest of RFC 1939 and the HMAC-MD5 cases
// of RFC 2202 (with a key longer than a block) and the CRAM-MD5 answer of
// RFC 2195.
TEST(Md5, PublishedVectors) {
    EXPECT_EQ(md5_hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(md5_hex(md5("<1896.697170952@dbc.mtview.ca.us>tanstaaf")), "c4c9334bac560ecc979e58001b3e22fb");
    const std::tuple<std::string, std::string, std::string> hmac_cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
    };
    for (const auto& [key, message, expected] : hmac_cases) {
        EXPECT_EQ(md5_hex(hmac_md5(key, message)), expected) << message;
    }
}

}  // namespace
}  // namespace tarnwick
