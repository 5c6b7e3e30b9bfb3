// The UIDs of a SEARCH answer read off one line where it lies: a listing of
// millions of UIDs is one line of many MiB, and neither it nor a case-folded
// copy of it is made again.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "remote/detail/decimal.h"

namespace tarnwick::remote_detail {

inline char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `lower` (already lower-case) first stands in `text`, ASCII letters
// compared without case.
inline std::size_t find_folded(std::string_view text, std::string_view lower) {
    if (lower.empty()) return 0;
    if (text.size() < lower.size()) return std::string_view::npos;
    const char first = lower[0];
    const char starts[2] = {first, first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first};
    const std::string_view start_bytes(starts, 2);
    for (std::size_t at = text.find_first_of(start_bytes); at != std::string_view::npos && at + lower.size() <= text.size();
         at = text.find_first_of(start_bytes, at + 1)) {
        std::size_t i = 1;
        while (i < lower.size() && fold_ascii(text[at + i]) == lower[i]) ++i;
        if (i == lower.size()) return at;
    }
    return std::string_view::npos;
}

// Appends to `uids` the run of numbers right after `lower_marker` in `line`
// (one line, no LF); whatever follows the run (a "(MODSEQ 42)", further
// words) is not a UID. The value 0 and numbers too large for `UInt` are no
// UIDs.
template <class UInt>
void append_search_uids(std::string_view line, std::string_view lower_marker, std::vector<UInt>& uids) {
    const std::size_t at = find_folded(line, lower_marker);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + lower_marker.size());
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::size_t end = 0;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        if (end != rest.size() && rest[end] != ' ') break;  // a token that is not all digits ends the run
        std::uint64_t uid = 0;
        if (parse_decimal_u64(rest.substr(0, end), uid) && uid != 0 && uid <= std::numeric_limits<UInt>::max()) {
            uids.push_back(static_cast<UInt>(uid));
        }
        rest.remove_prefix(end);
    }
}

}  // namespace tarnwick::remote_detail
