// The UIDs of a SEARCH answer read off one line where it lies: a listing of
// millions of UIDs is one line of many MiB, and neither it nor a case-folded
// copy of it is made again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "remote/detail/decimal.h"
#include "util/util.h"

namespace tarnwick::remote_detail {

// Where `lower` (already lower-case) first stands in `text`, ASCII letters
// compared without case. The candidates are found with memchr, one case of
// the first letter at a time.
inline std::size_t find_folded(std::string_view text, std::string_view lower) {
    constexpr std::size_t npos = std::string_view::npos;
    if (lower.empty()) return 0;
    if (text.size() < lower.size()) return npos;
    const char first = lower[0];
    const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const std::size_t last = text.size() - lower.size();
    std::size_t next_first = text.find(first);
    std::size_t next_other = other == first ? npos : text.find(other);
    for (;;) {
        const std::size_t at = std::min(next_first, next_other);
        if (at == npos || at > last) return npos;
        std::size_t i = 1;
        while (i < lower.size() && static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(text[at + i]))) == lower[i]) {
            ++i;
        }
        if (i == lower.size()) return at;
        if (at == next_first) {
            next_first = text.find(first, at + 1);
        } else {
            next_other = text.find(other, at + 1);
        }
    }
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
