// Long physical lines and delimiter candidates of one storage.
//
// Both questions are asked by every entity about its own range, and nested
// entities share their bytes with all their ancestors; answering each from a
// per-storage index keeps the whole parse linear in the message size.
#include <algorithm>
#include <cstring>

#include "message/line_index.h"

namespace tarnwick {
namespace {

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view rtrim(std::string_view text) {
    while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

void LineIndex::build_long_lines(std::uint64_t max_line_bytes) {
    long_lines_ready_ = true;
    const char* data = bytes_.data();
    const std::uint64_t n = bytes_.size();
    if (max_line_bytes >= n) return;  // no line can be longer than the storage
    // A line starting at s is long exactly when the max_line_bytes + 1 bytes
    // from s hold no LF. Searching that window backwards finds its last LF,
    // and every line that ends by then is short, so the scan jumps a whole
    // window at a time.
    std::uint64_t s = 0;
    while (n - s > max_line_bytes) {
        const void* last = memrchr(data + s, '\n', static_cast<std::size_t>(max_line_bytes + 1));
        if (last) {
            s = static_cast<std::uint64_t>(static_cast<const char*>(last) - data) + 1;
            continue;
        }
        const std::uint64_t from = s + max_line_bytes + 1;
        const void* lf = from < n ? std::memchr(data + from, '\n', static_cast<std::size_t>(n - from)) : nullptr;
        const std::uint64_t t = lf ? static_cast<std::uint64_t>(static_cast<const char*>(lf) - data) : n;
        long_lines_.emplace_back(s, t);
        if (t >= n) break;
        s = t + 1;
    }
}

bool LineIndex::has_long_line(std::uint64_t begin, std::uint64_t end, std::uint64_t max_line_bytes) {
    if (end - begin <= max_line_bytes) return false;
    if (!long_lines_ready_) build_long_lines(max_line_bytes);
    // The range's lines are the storage's lines cut to the range; only a long
    // storage line can give a long range line. Of those meeting the range,
    // only the first and the last can be cut, so two checks decide.
    auto it = std::partition_point(long_lines_.begin(), long_lines_.end(),
                                   [&](const auto& line) { return line.second <= begin; });
    for (int checked = 0; checked < 2 && it != long_lines_.end() && it->first < end; ++checked, ++it) {
        const std::uint64_t from = std::max(it->first, begin);
        const std::uint64_t to = std::min(it->second, end);
        if (to - from > max_line_bytes) return true;
    }
    return false;
}

void LineIndex::build_dash_lines() {
    dash_lines_ready_ = true;
    const char* data = bytes_.data();
    const std::size_t n = bytes_.size();
    std::size_t s = 0;
    while (s < n) {
        const void* hit = std::memchr(data + s, '\n', n - s);
        const std::size_t lf = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : n;
        if (lf - s >= 2 && data[s] == '-' && data[s + 1] == '-') {
            // A boundary B matches this line only if rtrim(B) is the text
            // after "--" right-trimmed, or, when that ends in "--", the text
            // before those two dashes right-trimmed.
            std::string_view content = bytes_.substr(s, lf - s);
            if (content.back() == '\r') content.remove_suffix(1);
            const std::string_view key = rtrim(content.substr(2));
            dash_lines_[key].push_back(s);
            if (key.size() >= 2 && key.substr(key.size() - 2) == "--") {
                dash_lines_[rtrim(key.substr(0, key.size() - 2))].push_back(s);
            }
        }
        s = lf + 1;
    }
}

MultipartBodies LineIndex::split_multipart(std::uint64_t begin, std::uint64_t end, std::string_view boundary) {
    MultipartBodies result;
    if (begin >= end) return result;
    if (!dash_lines_ready_) build_dash_lines();
    const std::string delimiter = "--" + std::string(boundary);
    bool open = false;
    std::uint64_t part_start = 0;
    const char* data = bytes_.data();

    auto end_part = [&](std::uint64_t line_start) {
        if (!open || line_start <= part_start) return;
        std::uint64_t stop = line_start - 1;  // the LF that ends the line before
        if (stop > part_start && data[stop - 1] == '\r') --stop;
        result.bodies.push_back(bytes_.substr(part_start, stop - part_start));
    };
    // Handles one line of the range; false once the closing delimiter ends the scan.
    auto visit = [&](std::uint64_t line_start) {
        const void* hit = std::memchr(data + line_start, '\n', static_cast<std::size_t>(end - line_start));
        const std::uint64_t lf = hit ? static_cast<std::uint64_t>(static_cast<const char*>(hit) - data) : end;
        const std::uint64_t next = hit ? lf + 1 : end;
        std::string_view content = bytes_.substr(line_start, lf - line_start);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        switch (classify_delimiter_line(content, delimiter)) {
            case DelimiterKind::part:
                end_part(line_start);
                open = true;
                part_start = next;
                return true;
            case DelimiterKind::closing:
                end_part(line_start);
                open = false;
                result.closed = true;
                return false;
            case DelimiterKind::none:
                return true;
        }
        return true;
    };

    bool going = true;
    // A range may begin inside a storage line (after a lone CR); that first
    // line is not in the index.
    if (begin > 0 && data[begin - 1] != '\n') going = visit(begin);
    if (going) {
        auto bucket = dash_lines_.find(rtrim(boundary));
        if (bucket != dash_lines_.end()) {
            const auto& starts = bucket->second;
            for (auto it = std::lower_bound(starts.begin(), starts.end(), begin);
                 going && it != starts.end() && *it < end; ++it) {
                going = visit(*it);
            }
        }
    }
    if (going && open) result.bodies.push_back(bytes_.substr(part_start, end - part_start));
    return result;
}

}  // namespace tarnwick
