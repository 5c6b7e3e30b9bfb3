// Feeds arbitrary bytes to the message parser under small limits, so every
// limit, repair path and warning is reachable, and checks the invariants the
// readers of a parsed message rely on.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "message/message.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_message(const tarnwick::ParsedMessage& m, const tarnwick::ParserLimits& limits) {
    using namespace tarnwick;
    std::vector<const MimePart*> parts;
    flatten_mime_parts(m.root, parts);
    check(parts.size() == count_mime_parts(m.root));
    check(parts.size() <= limits.max_parts);
    check(m.headers == m.root.headers);
    std::uint64_t decoded_total = 0;
    for (const MimePart* p : parts) {
        check(!p->id.empty());
        check(find_part_by_id(m.root, p->id) == p);  // ids are unique
        check(p->headers.size() <= limits.max_header_count);
        for (const ByteSlice* s : {&p->raw, &p->decoded}) {
            const std::size_t size = s->storage == 0 ? m.raw.size()
                                                      : m.decoded_contents.at(static_cast<std::size_t>(s->storage) - 1).size();
            check(s->offset + s->length <= size);
        }
        if (p->decode_truncated) check(p->malformed && p->decoded_sha256.empty());
    }
    for (const std::string& content : m.decoded_contents) {
        check(content.size() <= limits.max_part_decoded_bytes);
        decoded_total += content.size();
    }
    check(decoded_total <= limits.max_total_decoded_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::ParserLimits limits;
    limits.max_message_bytes = 1 << 20;
    limits.max_parts = 64;
    limits.max_depth = 8;
    limits.max_header_bytes = 2048;
    limits.max_part_decoded_bytes = 512;
    limits.max_total_decoded_bytes = 1024;
    limits.max_presentation_bytes = 256;
    limits.max_line_bytes = 100;
    limits.max_header_count = 16;
    limits.compute_digests = size % 2 == 0;
    try {
        tarnwick::ParsedMessage m =
            tarnwick::parse_message(limits, std::string(reinterpret_cast<const char*>(data), size), "fuzz");
        check_message(m, limits);
        tarnwick::ParsedMessage moved = std::move(m);
        check_message(moved, limits);
    } catch (const std::runtime_error&) {
        // The hard limits fail the record; nothing else may throw.
    }
    return 0;
}
