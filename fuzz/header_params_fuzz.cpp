// Arbitrary bytes through the structured-value parser, the encoded-word
// decoder and the transfer decoders. Besides crashes it checks the promises
// callers rely on: a bounded decode keeps a prefix of the full decode with the
// same flag, and Latin-1/Windows-1252 conversion always yields UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/message.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Structural UTF-8 check, enough for converter output (no overlongs arise).
bool plausible_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        if (c >= 0x80) {
            if ((c & 0xE0) == 0xC0) {
                extra = 1;
            } else if ((c & 0xF0) == 0xE0) {
                extra = 2;
            } else {
                return false;
            }
        }
        if (extra > s.size() - 1 - i) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

void check_bounded(std::string_view body, std::string_view encoding, std::uint64_t allowance) {
    bool full_ok = false;
    const std::string full = tarnwick::decode_transfer_encoding(body, encoding, &full_ok);
    bool ok = !full_ok;
    bool truncated = false;
    const std::string kept = tarnwick::decode_transfer_encoding(body, encoding, &ok, allowance, &truncated);
    require(ok == full_ok);
    require(truncated == (full.size() > allowance));
    require(kept == std::string_view(full).substr(0, allowance));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const tarnwick::StructuredHeaderValue parsed = tarnwick::parse_structured_value(input, "text/plain");
    // One pass over the parameters (a lookup per parameter would make the
    // harness itself quadratic); the lookup is checked on two names against
    // the first parameter that carries each.
    const std::string* first_value = nullptr;
    const std::string* last_first_value = nullptr;
    for (const auto& parameter : parsed.parameters) {
        require(parameter.value.size() <= input.size() * 3);
        if (first_value == nullptr) first_value = &parameter.value;
        if (last_first_value == nullptr && tarnwick::iequals(parameter.name, parsed.parameters.back().name)) {
            last_first_value = &parameter.value;
        }
    }
    if (!parsed.parameters.empty()) {
        require(tarnwick::parameter_value(parsed, parsed.parameters.front().name) == *first_value);
        require(tarnwick::parameter_value(parsed, parsed.parameters.back().name) == *last_first_value);
    }
    require(!tarnwick::split_unquoted(input, ';').empty());
    (void)tarnwick::split_rfc2231_value(input);
    (void)tarnwick::decode_encoded_words(input);

    // The first byte picks an allowance, so the bounded paths see every cut.
    const std::uint64_t allowance = size == 0 ? 0 : data[0] % 64;
    for (const char* encoding : {"base64", "quoted-printable", "7bit", "x-unknown"}) {
        check_bounded(input, encoding, allowance);
    }
    bool clean = false;
    (void)tarnwick::decode_quoted_printable(input, true, &clean);
    (void)tarnwick::percent_decode(input);

    require(plausible_utf8(tarnwick::latin1_to_utf8(input)));
    require(plausible_utf8(tarnwick::windows1252_to_utf8(input)));
    return 0;
}
