// The message model and parser: header block, structured values, encoded
// words, transfer decoding, charsets and the MIME tree.
#pragma once

#include <cstdint>

#include "util/util.h"

namespace tarnwick {

struct ParserLimits {
    std::uint64_t max_message_bytes = 268435456;
    std::uint64_t max_parts = 10000;
    std::uint64_t max_depth = 64;
    std::uint64_t max_header_bytes = 4194304;
    std::uint64_t max_part_decoded_bytes = 67108864;
    std::uint64_t max_total_decoded_bytes = 134217728;
    std::uint64_t max_presentation_bytes = 1048576;
    std::uint64_t max_line_bytes = 65536;
    std::uint64_t max_header_count = 1000;
    bool compute_digests = true;
};

}  // namespace tarnwick
