// Readers of the IMAP responses libcurl delivers. The text is often the body,
// a line feed and the transcript joined, so markers are found anywhere in a
// line, and a transcript line such as "S: * SEARCH 4 7" reads like the bare
// response. Only ASCII letters fold; every value is copied from the input.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote/detail/decimal.h"
#include "remote/detail/imap_search.h"
#include "remote/detail/lines.h"
#include "remote/detail/messages.h"
#include "remote/remote.h"
#include "util/util.h"

namespace tarnwick {

using remote_detail::for_each_line;
using remote_detail::parse_decimal_u64;

namespace {

// Position of `needle` in `text`, ASCII case-insensitively.
std::size_t ifind(std::string_view text, std::string_view needle) {
    return remote_detail::find_folded(text, ascii_lower(needle));
}

}  // namespace

std::vector<std::uint64_t> parse_imap_search(std::string_view text, std::string_view marker) {
    std::vector<std::uint64_t> uids;
    const std::string lower_marker = ascii_lower(marker);
    for_each_line(text, [&](std::string_view line) { remote_detail::append_search_uids(line, lower_marker, uids); });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

std::string find_keyword_value(std::string_view text, std::string_view keyword) {
    const std::size_t at = ifind(text, keyword);
    if (at == std::string_view::npos) return {};
    std::size_t i = at + keyword.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return {};
    std::string value;
    if (text[i] == '"') {
        for (++i; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') break;
            if (c == '\\') {
                if (++i == text.size()) break;
                value += text[i];
            } else {
                value += c;
            }
        }
        return value;
    }
    const std::size_t end = text.find_first_of(std::string_view("\n\r )", 4), i);
    return std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

std::vector<std::string> parse_imap_flags(std::string_view text) {
    std::vector<std::string> flags;
    const std::size_t at = ifind(text, "flags (");
    if (at == std::string_view::npos) return flags;
    const std::size_t start = at + 7;
    if (start >= text.size()) return flags;
    const std::size_t close = text.find(')', start);
    if (close == std::string_view::npos) return flags;
    const std::string_view list = text.substr(start, close - start);
    constexpr std::string_view blanks(" \t\n\v\f\r");
    std::size_t i = 0;
    while ((i = list.find_first_not_of(blanks, i)) != std::string_view::npos) {
        const std::size_t end = std::min(list.find_first_of(blanks, i), list.size());
        flags.emplace_back(list.substr(i, end - i));
        i = end;
    }
    return flags;
}

std::string extract_imap_literal(std::string_view text, std::uint64_t max_bytes) {
    if (text.empty()) throw std::runtime_error(remote_detail::kIncompleteLiteral);
    bool found = false;
    std::size_t found_start = 0;
    std::uint64_t found_length = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos || open + 1 >= text.size()) break;
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        std::uint64_t length = 0;
        if (!parse_decimal_u64(text.substr(open + 1, close - open - 1), length)) {
            pos = close + 1;
            continue;
        }
        if (close + 1 >= text.size()) break;
        std::size_t data;
        if (text.substr(close + 1, 2) == "\r\n") {
            data = close + 3;
        } else if (text[close + 1] == '\n') {
            data = close + 2;
        } else {
            pos = close + 1;
            continue;
        }
        if (length > max_bytes) throw std::runtime_error(remote_detail::kLiteralTooLarge);
        if (length > text.size() - data) break;  // incomplete: the scan ends here
        found = true;
        found_start = data;
        found_length = length;
        pos = data + length;
        if (pos >= text.size()) break;
    }
    if (!found) throw std::runtime_error(remote_detail::kIncompleteLiteral);
    return std::string(text.substr(found_start, found_length));
}

}  // namespace tarnwick
