// Helpers shared by the message room's tests: a one-line-per-part rendering
// of a parsed tree, fixture loading, and OpenSSL as the SHA-256 oracle.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace tarnwick::testing_support {

inline std::string openssl_sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

// Every digest of every part against OpenSSL over the bytes its slices name.
inline void expect_digests_match(const ParsedMessage& m) {
    EXPECT_EQ(m.raw_sha256, openssl_sha256_hex(m.raw));
    std::vector<const MimePart*> parts;
    flatten_mime_parts(m.root, parts);
    for (const MimePart* p : parts) {
        EXPECT_EQ(p->raw_sha256, openssl_sha256_hex(slice_view(m, p->raw))) << p->id;
        if (is_multipart(*p) || p->decode_truncated) {
            EXPECT_EQ(p->decoded_sha256, "") << p->id;
        } else {
            EXPECT_EQ(p->decoded_sha256, openssl_sha256_hex(slice_view(m, p->decoded))) << p->id;
        }
    }
}

// A fixture that cannot be read fails the test rather than parse as an
// empty message.
inline std::string read_fixture(const std::string& name) {
    const char* env = std::getenv("TARNWICK_FIXTURES");
    const std::string root = env ? env : TARNWICK_FIXTURES;
    std::ifstream in(root + "/message/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read fixture " + root + "/message/" + name);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::string slice_text(const ByteSlice& s) {
    return std::to_string(s.storage) + ":" + std::to_string(s.offset) + "+" + std::to_string(s.length);
}

// One line per part in pre-order, then its warnings indented by "  ! ".
inline std::string describe_tree(const MimePart& root) {
    std::vector<const MimePart*> parts;
    flatten_mime_parts(root, parts);
    std::string out;
    for (const MimePart* p : parts) {
        out += p->id + " " + p->content_type.value + " te=" + p->transfer_encoding + " raw=" + slice_text(p->raw) +
               " dec=" + slice_text(p->decoded);
        if (p->malformed) out += " malformed";
        if (p->decode_truncated) out += " truncated";
        if (!p->disposition.empty()) out += " disp=" + p->disposition;
        if (!p->filename.empty()) out += " fn=" + p->filename;
        if (!p->charset.empty()) out += " cs=" + p->charset;
        if (!p->children.empty()) out += " children=" + std::to_string(p->children.size());
        out += "\n";
        for (const std::string& w : p->warnings) out += "  ! " + w + "\n";
    }
    return out;
}

}  // namespace tarnwick::testing_support
