// The base64 alphabet of SASL messages, as a table: the login encodes and
// decodes with it, and the transcript's masking looks for secrets in it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::remote_detail {

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value as a base64 letter, or -1 for a byte that is none.
inline constexpr std::array<signed char, 256> kBase64Values = [] {
    std::array<signed char, 256> values{};
    for (signed char& value : values) value = -1;
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    }
    return values;
}();

inline bool is_base64_letter(char c) { return kBase64Values[static_cast<unsigned char>(c)] >= 0; }

}  // namespace tarnwick::remote_detail
