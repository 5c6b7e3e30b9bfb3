// Room-private: per-storage facts that every entity of that storage asks
// about, computed once per storage so that nested entities cost no more than
// flat ones.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "message/detail/header_block.h"

namespace tarnwick {

class LineIndex {
public:
    explicit LineIndex(std::string_view storage) : bytes_(storage) {}

    // Whether the range [begin, end) of the storage, cut at every LF, has a
    // line longer than `max_line_bytes` (CR counted, LF not). The long lines
    // of the whole storage are found once; each query is a binary search.
    // Every query of one index must pass the same limit.
    bool has_long_line(std::uint64_t begin, std::uint64_t end, std::uint64_t max_line_bytes);

    // split_multipart of the range [begin, end) of the storage, using the
    // storage's delimiter-candidate lines (lines starting with "--", keyed by
    // a hash of what follows) instead of scanning every line of the range.
    // Ranges must end at the storage's end or at a line break, as entity
    // ranges do.
    MultipartBodies split_multipart(std::uint64_t begin, std::uint64_t end, std::string_view boundary);

private:
    void build_long_lines(std::uint64_t max_line_bytes);
    void build_dash_lines();

    std::string_view bytes_;
    bool long_lines_ready_ = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_lines_;  // [start, LF or end)
    // One flat entry per key a candidate line offers, ordered by (hash, line
    // start): a body of millions of distinct "--" lines costs 16 bytes a key,
    // not a hash-table node and a list each. Equal hashes of different keys
    // only cost a look at the line, which rejects it.
    struct DashLine {
        std::uint64_t hash;
        std::uint64_t start;
    };
    bool dash_lines_ready_ = false;
    std::vector<DashLine> dash_lines_;
};

}  // namespace tarnwick
