// Record selection: `--records` text to sorted, merged 1-based ranges, and
// the per-message membership test every source asks.
#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include "sources/sources.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

// An open end sorts after every closed one.
bool range_less(const RecordRange& a, const RecordRange& b) {
    if (a.first != b.first) return a.first < b.first;
    if (!a.last) return false;
    if (!b.last) return true;
    return *a.last < *b.last;
}

RecordRange parse_item(std::string_view item) {
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
        const std::uint64_t n = parse_record_index(item);
        return RecordRange{n, n};
    }
    if (dash + 1 == item.size()) {
        if (dash == 0) return RecordRange{1, std::nullopt};
        return RecordRange{parse_record_index(item.substr(0, dash)), std::nullopt};
    }
    if (item.find('-', dash + 1) != std::string_view::npos) {
        throw std::invalid_argument("Invalid record range: " + std::string(item));
    }
    if (dash == 0) return RecordRange{1, parse_record_index(item.substr(1))};
    const std::uint64_t first = parse_record_index(item.substr(0, dash));
    const std::uint64_t last = parse_record_index(item.substr(dash + 1));
    if (last < first) throw std::invalid_argument("Record range ends before it starts: " + std::string(item));
    return RecordRange{first, last};
}

}  // namespace

std::uint64_t parse_record_index(std::string_view text) {
    const auto invalid = [&] { return std::invalid_argument("Invalid record index: " + std::string(text)); };
    if (text.empty()) throw invalid();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw invalid();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMaxIndex - digit) / 10) throw invalid();
        value = value * 10 + digit;
    }
    if (value == 0) throw invalid();
    return value;
}

RecordSelection normalize_record_ranges(std::vector<RecordRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), range_less);
    RecordSelection selection;
    selection.ranges.reserve(ranges.size());
    for (const RecordRange& next : ranges) {
        if (selection.ranges.empty()) {
            selection.ranges.push_back(next);
            continue;
        }
        RecordRange& back = selection.ranges.back();
        if (!back.last) continue;  // an open range already covers everything after it
        // Overlapping and touching ranges merge; a range ending at the largest
        // index touches nothing after it but also has nothing after it.
        const bool joins = *back.last == kMaxIndex || *back.last + 1 >= next.first;
        if (!joins) {
            selection.ranges.push_back(next);
        } else if (!next.last) {
            back.last.reset();
        } else {
            back.last = std::max(*back.last, *next.last);
        }
    }
    return selection;
}

RecordSelection parse_record_selection(std::string_view text) {
    if (text.empty()) throw std::invalid_argument("Record selection cannot be empty");
    std::vector<RecordRange> ranges;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        const std::string_view item =
            comma == std::string_view::npos ? text.substr(pos) : text.substr(pos, comma - pos);
        // A trailing comma ("3,") leaves an empty last item; it is refused like
        // any other empty item rather than guessed at.
        if (item.empty()) throw std::invalid_argument("Record selection contains an empty item");
        ranges.push_back(parse_item(item));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return normalize_record_ranges(std::move(ranges));
}

bool RecordSelection::selects(std::uint64_t index) const {
    if (index == 0) return false;
    if (ranges.empty()) return true;
    // The ranges are sorted and disjoint: only the last one starting at or
    // before `index` can hold it.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), index,
                                        [](std::uint64_t n, const RecordRange& r) { return n < r.first; });
    if (after == ranges.begin()) return false;
    const RecordRange& candidate = *std::prev(after);
    return !candidate.last || index <= *candidate.last;
}

std::string format_record_selection(const RecordSelection& selection) {
    std::string out;
    for (const RecordRange& range : selection.ranges) {
        if (!out.empty()) out.push_back(',');
        out += std::to_string(range.first);
        if (!range.last) {
            out.push_back('-');
        } else if (*range.last != range.first) {
            out.push_back('-');
            out += std::to_string(*range.last);
        }
    }
    return out;
}

}  // namespace tarnwick
