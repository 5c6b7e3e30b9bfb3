// Whole-text decimal numbers as the server responses carry them.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tarnwick::remote_detail {

// True when `digits` is one or more ASCII digits and nothing else, with a
// value that fits in 64 bits; leading zeros are allowed.
inline bool parse_decimal_u64(std::string_view digits, std::uint64_t& value) {
    if (digits.empty()) return false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace tarnwick::remote_detail
