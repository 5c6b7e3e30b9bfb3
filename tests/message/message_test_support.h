// Helpers shared by the message room's tests: a one-line-per-part rendering
// of a parsed tree, fixture loading, and OpenSSL as the SHA-256 oracle.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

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

inline std::string read_fixture(const std::string& name) {
    const char* env = std::getenv("TARNWICK_FIXTURES");
    const std::string root = env ? env : TARNWICK_FIXTURES;
    std::ifstream in(root + "/message/" + name, std::ios::binary);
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
