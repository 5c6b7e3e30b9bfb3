// Our own SHA-256 against OpenSSL's, and the byte-string helpers against
// plain models: strict UTF-8 validation, the path round trip, trimming,
// A-Z folding and unquoting.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/util.h"

namespace {

// Puts one fuzzer input through each helper and aborts on the first disagreement, so a run that
// returns has passed every check it reached. The UTF-8 verdict, once confirmed against the model,
// also decides which inputs the path conversion may accept or refuse. The trimmed text later
// serves as the reference for unquoting, so its own checks come first. Failures go through an
// explicit abort, which stays active in builds that define NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}

// Well-formedness by assembling each code point.
bool model_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned lead = static_cast<unsigned char>(s[i]);
        std::size_t length = 1;
        std::uint32_t cp = lead;
        if (lead >= 0x80) {
            if (lead >= 0xC0 && lead < 0xE0) {
                length = 2, cp = lead & 0x1F;
            } else if (lead >= 0xE0 && lead < 0xF0) {
                length = 3, cp = lead & 0x0F;
            } else if (lead >= 0xF0 && lead < 0xF8) {
                length = 4, cp = lead & 0x07;
            } else {
                return false;
            }
            // Must precede the loop below, which reads up to s[i + length - 1]; the subtraction
            // cannot wrap because i < s.size().
            if (s.size() - i < length) return false;
            for (std::size_t k = 1; k < length; ++k) {
                const unsigned c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (c & 0x3F);
            }
            static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms, surrogates and values past the Unicode range. C0 80
            // assembles to 0, below the two-byte minimum 0x80; ED A0 80 assembles to 0xD800, a
            // surrogate.
            if (cp < kMinimum[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        }
        i += length;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(data, size, expected);
    const tarnwick::Sha256Digest digest = tarnwick::sha256(input);
    require(std::equal(digest.begin(), digest.end(), expected));
    require(tarnwick::sha256_hex(input) == tarnwick::digest_hex(digest));

    const bool valid = tarnwick::is_valid_utf8(input);
    require(valid == model_valid_utf8(input));
    try {
        const std::filesystem::path path = tarnwick::path_from_utf8(input);
        require(valid && input.find('\0') == std::string_view::npos);
        require(tarnwick::path_to_utf8(path) == input);
    } catch (const std::runtime_error&) {
        // A refusal is accepted for malformed text, an embedded NUL or empty input. Empty input
        // may also convert, provided it round-trips.
        require(!valid || input.find('\0') != std::string_view::npos || input.empty());
    }

    const std::string trimmed = tarnwick::trim_whitespace(input);
    require(input.find(trimmed) != std::string_view::npos);
    require(trimmed.empty() || (!is_space(trimmed.front()) && !is_space(trimmed.back())));
    // Everything before the first occurrence of the trimmed text's first byte must be whitespace:
    // for "  ab " that is the two leading spaces.
    for (char c : input.substr(0, input.find(trimmed.empty() ? std::string_view() : trimmed.substr(0, 1)))) {
        if (!trimmed.empty()) require(is_space(c));
    }

    const std::string lower = tarnwick::ascii_lower(input);
    require(lower.size() == input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        require(lower[i] == (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c));
    }
    require(tarnwick::iequals(input, lower) && tarnwick::istarts_with(input, lower.substr(0, size / 2)));

    const std::string unquoted = tarnwick::unquote(input);
    require(unquoted.size() <= trimmed.size());
    // The size test comes first so that front() and back() are not called on an empty string; it
    // also makes a lone quote count as unquoted text.
    if (trimmed.size() < 2 || trimmed.front() != '"' || trimmed.back() != '"') require(unquoted == trimmed);
    return 0;
}
