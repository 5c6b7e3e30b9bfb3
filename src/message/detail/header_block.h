// Room-private: the RFC 5322 header block and the MIME entity machinery that
// the parser and its tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace tarnwick {

struct HeaderBodySplit {
    std::string_view header;  // always starts at the entity's first byte
    std::string_view body;    // empty view with no start when there is no empty line
};

// Finds the empty line (CR LF, lone LF or lone CR at a line start) that ends
// the header block.
HeaderBodySplit split_header_body(std::string_view entity);

// The same split, but gives up (returning false) as soon as the header block
// is known to be longer than `max_header_bytes`, so a huge entity without an
// empty line costs no more than the limit to reject.
bool split_header_body_within(std::string_view entity, std::uint64_t max_header_bytes, HeaderBodySplit& out);

// Cuts the header block into fields (unfolded, trimmed, encoded words decoded),
// appending "Orphaned header continuation line ignored" and "Malformed header
// line without a field name and colon" to `warnings` when given, and, once,
// "Header section continues through a line of only white space".
std::vector<HeaderField> parse_header_block(std::string_view block, std::vector<std::string>* warnings = nullptr);

// The same scan, building at most `max_fields` fields: later fields are
// recognised (so every warning still arises) but not unfolded or decoded.
// `more` tells whether a further field was seen.
std::vector<HeaderField> parse_header_block(std::string_view block, std::vector<std::string>* warnings,
                                            std::uint64_t max_fields, bool& more);

struct MultipartBodies {
    std::vector<std::string_view> bodies;
    bool closed = false;
};

// Splits a multipart body at the delimiter lines of `boundary` (non-empty).
// This is the plain one-pass scan; the parser uses an indexed equivalent.
MultipartBodies split_multipart(std::string_view body, std::string_view boundary);

// What a line's content is for a given delimiter ("--" + boundary).
enum class DelimiterKind { none, part, closing };
DelimiterKind classify_delimiter_line(std::string_view content, std::string_view delimiter);

}  // namespace tarnwick
