// Multipart bodies: delimiter lines and the bodies between them.
#include <cstring>

#include "message/detail/header_block.h"

namespace tarnwick {

DelimiterKind classify_delimiter_line(std::string_view content, std::string_view delimiter) {
    if (content.size() < delimiter.size() || std::memcmp(content.data(), delimiter.data(), delimiter.size()) != 0)
        return DelimiterKind::none;
    const std::string_view rest = trim_view(content.substr(delimiter.size()));
    if (rest.empty()) return DelimiterKind::part;
    if (rest == "--") return DelimiterKind::closing;
    return DelimiterKind::none;
}

MultipartBodies split_multipart(std::string_view body, std::string_view boundary) {
    MultipartBodies result;
    const std::string delimiter = "--" + std::string(boundary);
    const std::size_t n = body.size();
    bool open = false;
    std::size_t part_start = 0;

    // A part ends before the line break that precedes its delimiter line.
    auto end_part = [&](std::size_t line_start) {
        // A delimiter line right after the previous one leaves no body.
        if (!open || line_start <= part_start) return;
        std::size_t end = line_start - 1;  // the LF that ends the line before
        if (end > part_start && body[end - 1] == '\r') --end;
        result.bodies.push_back(body.substr(part_start, end - part_start));
    };

    std::size_t pos = 0;
    while (pos < n) {
        const void* hit = std::memchr(body.data() + pos, '\n', n - pos);
        const std::size_t lf = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - body.data()) : n;
        const std::size_t next = hit ? lf + 1 : n;
        std::string_view content = body.substr(pos, lf - pos);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        const DelimiterKind kind = classify_delimiter_line(content, delimiter);
        if (kind == DelimiterKind::part) {
            end_part(pos);
            open = true;
            part_start = next;
        } else if (kind == DelimiterKind::closing) {
            end_part(pos);
            open = false;
            result.closed = true;
            return result;
        }
        pos = next;
    }
    if (open) result.bodies.push_back(body.substr(part_start));
    return result;
}

}  // namespace tarnwick
