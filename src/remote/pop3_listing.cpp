// Line splitting of server responses and the POP3 UIDL listing.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "remote/detail/decimal.h"
#include "remote/detail/lines.h"
#include "remote/remote.h"
#include "util/util.h"

namespace tarnwick {

using remote_detail::for_each_line;
using remote_detail::parse_decimal_u64;

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    // Each line is a view into `text`; building a string from it copies the bytes, so the result
    // does not depend on the caller's buffer.
    for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::vector<Pop3ListingEntry> parse_pop3_listing(std::string_view text) {
    std::vector<Pop3ListingEntry> entries;
    for_each_line(text, [&](std::string_view line) {
        const std::string t = trim_whitespace(line);
        // Status lines ("+OK", "-ERR") and the closing "." carry no entry, so an answer parses the
        // same with or without them.
        if (t.empty() || t.front() == '+' || t.front() == '-' || t == ".") return;
        const std::size_t blank = t.find_first_of(" \t");
        if (blank == std::string::npos) return;
        std::uint64_t number = 0;
        if (!parse_decimal_u64(std::string_view(t).substr(0, blank), number) || number == 0) return;
        std::string uidl = trim_whitespace(std::string_view(t).substr(blank + 1));
        if (uidl.empty()) return;
        entries.push_back(Pop3ListingEntry{number, std::move(uidl)});
    });
    // Callers select by position in this listing, so the sort makes position follow message
    // number: lines for 3 and 1 come out as 1, 3. Equal numbers both stay, in no guaranteed order.
    std::sort(entries.begin(), entries.end(),
              [](const Pop3ListingEntry& a, const Pop3ListingEntry& b) { return a.number < b.number; });
    return entries;
}

}  // namespace tarnwick
