// The parser's per-storage line index against the plain scans it stands in
// for: every range an entity can have (starting at the storage's start or
// after a line break, ending at the storage's end or before LF or CR LF) must
// give the same multipart bodies, at the same addresses, and the same
// long-line answer as scanning the range itself.
//
// Byte 0: the line limit (0 to 63). Byte 1: the boundary length (mod 8).
// Then the boundary, then the storage. Ranges are picked from the breaks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "message/detail/header_block.h"
#include "message/detail/line_index.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool plain_has_long_line(std::string_view range, std::uint64_t max_line_bytes) {
    std::size_t start = 0;
    while (start <= range.size()) {
        const std::size_t lf = range.find('\n', start);
        const std::size_t stop = lf == std::string_view::npos ? range.size() : lf;
        if (stop - start > max_line_bytes) return true;
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t max_line_bytes = data[0] % 64;
    const std::size_t boundary_size = 1 + data[1] % 8;
    if (size < 2 + boundary_size) return 0;
    const std::string boundary(reinterpret_cast<const char*>(data) + 2, boundary_size);
    const std::string storage(reinterpret_cast<const char*>(data) + 2 + boundary_size, size - 2 - boundary_size);
    const std::string_view bytes(storage);

    std::vector<std::uint64_t> starts{0};
    std::vector<std::uint64_t> ends{bytes.size()};
    // A header block can end at a lone CR, so a body can start after one;
    // a body ends before the LF or CR LF that precedes a delimiter line.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool crlf = bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
        if (bytes[i] == '\n' || (bytes[i] == '\r' && !crlf)) starts.push_back(i + 1);
        if (bytes[i] == '\n' || crlf) ends.push_back(i);
    }
    // Bounded work per input: a few dozen ranges, spread over the breaks.
    const std::size_t step_s = 1 + starts.size() / 6;
    const std::size_t step_e = 1 + ends.size() / 6;

    tarnwick::LineIndex index(bytes);
    for (std::size_t a = 0; a < starts.size(); a += step_s) {
        for (std::size_t b = 0; b < ends.size(); b += step_e) {
            const std::uint64_t begin = starts[a];
            const std::uint64_t end = ends[b];
            if (begin > end) continue;
            const std::string_view range = bytes.substr(begin, end - begin);
            require(index.has_long_line(begin, end, max_line_bytes) == plain_has_long_line(range, max_line_bytes));

            const tarnwick::MultipartBodies indexed = index.split_multipart(begin, end, boundary);
            const tarnwick::MultipartBodies plain =
                range.empty() ? tarnwick::MultipartBodies{} : tarnwick::split_multipart(range, boundary);
            require(indexed.closed == plain.closed);
            require(indexed.bodies.size() == plain.bodies.size());
            for (std::size_t k = 0; k < plain.bodies.size(); ++k) {
                require(indexed.bodies[k].data() == plain.bodies[k].data());
                require(indexed.bodies[k].size() == plain.bodies[k].size());
            }
        }
    }
    return 0;
}
