// Long physical lines and delimiter candidates of one storage.
//
// Both questions are asked by every entity about its own range, and nested
// entities share their bytes with all their ancestors; answering each from a
// per-storage index keeps the whole parse linear in the message size.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "message/detail/line_index.h"

namespace tarnwick {
namespace {

std::string_view rtrim(std::string_view text) {
    while (!text.empty() && is_whitespace_byte(text.back())) text.remove_suffix(1);
    return text;
}

std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Calls `take`(line start) for every line of `data` that begins "--", in
// order. One test of every byte for a LF followed by two dashes, where a
// search for each line's end cost a call a line: a base64 body has a line
// every 77 bytes and no line among them begins with two dashes.
template <class Take>
void each_dash_line(const char* data, std::size_t n, Take&& take) {
    if (n >= 2 && data[0] == '-' && data[1] == '-') take(std::size_t{0});
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i dash = _mm_set1_epi8('-');
    for (; i + 18 <= n; i += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(at, newline),
                                          _mm_and_si128(_mm_cmpeq_epi8(first, dash), _mm_cmpeq_epi8(second, dash)));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
            take(i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1);
        }
    }
#endif
    for (; i + 2 < n; ++i) {
        if (data[i] == '\n' && data[i + 1] == '-' && data[i + 2] == '-') take(i + 1);
    }
}

// Orders entries by (hash, line start) in place: an MSD radix sort on the
// hash, eight bits a level, each level one counting pass and one pass of
// swaps into 256 buckets (an American flag sort); small buckets are left to
// std::sort. Linear in the number of entries for hashes that spread, with
// writes going to 256 places at a time, and no scratch copy of the entries.
template <typename Entry>
void sort_by_hash(Entry* first, Entry* last, unsigned shift) {
    auto less = [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.start < b.start; };
    if (last - first < 1024) {
        std::sort(first, last, less);
        return;
    }
    auto bucket_of = [shift](const Entry& e) { return static_cast<std::size_t>((e.hash >> shift) & 0xFF); };
    std::array<std::size_t, 257> end{};  // end[b] is where bucket b begins
    for (const Entry* e = first; e != last; ++e) ++end[bucket_of(*e) + 1];
    for (std::size_t b = 1; b <= 256; ++b) end[b] += end[b - 1];
    std::array<std::size_t, 256> next{};  // first slot of each bucket not yet filled
    std::copy(end.begin(), end.end() - 1, next.begin());
    for (std::size_t b = 0; b < 256; ++b) {
        while (next[b] < end[b + 1]) {
            Entry e = first[next[b]];
            std::size_t target = bucket_of(e);
            while (target != b) {
                std::swap(e, first[next[target]++]);
                target = bucket_of(e);
            }
            first[next[b]++] = e;
        }
    }
    for (std::size_t b = 0; b < 256; ++b) {
        Entry* from = first + end[b];
        Entry* to = first + end[b + 1];
        if (shift == 0) {
            std::sort(from, to, less);  // one hash: by line start
        } else if (to - from > 1) {
            sort_by_hash(from, to, shift - 8);
        }
    }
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
    // Calls `take`(key, line start) for every key a candidate line offers. A
    // boundary B matches a line only if rtrim(B) is the text after "--"
    // right-trimmed, or, when that ends in "--", the text before those two
    // dashes right-trimmed.
    auto keys_of = [&](std::size_t s, auto&& take) {
        const void* hit = std::memchr(data + s, '\n', n - s);
        const std::size_t lf = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : n;
        std::string_view content = bytes_.substr(s, lf - s);
        if (content.back() == '\r') content.remove_suffix(1);
        const std::string_view key = rtrim(content.substr(2));
        take(key, s);
        if (key.size() >= 2 && key.substr(key.size() - 2) == "--") {
            take(rtrim(key.substr(0, key.size() - 2)), s);
        }
    };
    // Counted first so that the entries take exactly their own room. The
    // first candidate lines are kept where they are counted, so that a
    // message with no more than that (nearly every one) is scanned once: a
    // large part's bytes come from memory again on a second pass.
    std::array<std::size_t, 256> first_starts;
    std::size_t candidates = 0;
    std::size_t keys = 0;
    each_dash_line(data, n, [&](std::size_t s) {
        if (candidates < first_starts.size()) first_starts[candidates] = s;
        ++candidates;
        keys_of(s, [&](std::string_view, std::size_t) { ++keys; });
    });
    if (keys == 0) return;
    auto each_key = [&](auto&& take) {
        if (candidates <= first_starts.size()) {
            for (std::size_t c = 0; c < candidates; ++c) keys_of(first_starts[c], take);
        } else {
            each_dash_line(data, n, [&](std::size_t s) { keys_of(s, take); });
        }
    };
    dash_lines_.reserve(keys);
    each_key([&](std::string_view key, std::size_t s) { dash_lines_.push_back({key_hash(key), s}); });
    sort_by_hash(dash_lines_.data(), dash_lines_.data() + dash_lines_.size(), 56);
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
        const std::uint64_t hash = key_hash(rtrim(boundary));
        auto it = std::lower_bound(dash_lines_.begin(), dash_lines_.end(), DashLine{hash, begin},
                                   [](const DashLine& a, const DashLine& b) {
                                       return a.hash != b.hash ? a.hash < b.hash : a.start < b.start;
                                   });
        for (; going && it != dash_lines_.end() && it->hash == hash && it->start < end; ++it) {
            going = visit(it->start);
        }
    }
    if (going && open) result.bodies.push_back(bytes_.substr(part_start, end - part_start));
    return result;
}

}  // namespace tarnwick
