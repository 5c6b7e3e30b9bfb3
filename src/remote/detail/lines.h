// The lines of a server answer, one at a time.
#pragma once

#include <string_view>

namespace tarnwick::remote_detail {

// Calls `visit` with each line exactly as split_lines cuts it (at every LF,
// one CR dropped from the end), as views into `text`. The readers walk
// answers this way rather than through split_lines: an answer of nothing but
// line feeds would otherwise cost a string object per byte.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        if (lf == std::string_view::npos) return;
        start = lf + 1;
    }
}

}  // namespace tarnwick::remote_detail
