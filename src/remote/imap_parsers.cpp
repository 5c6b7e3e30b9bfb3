// The message literal of a FETCH answer as a transfer delivers it.
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/detail/decimal.h"
#include "remote/detail/messages.h"
#include "remote/remote.h"

namespace tarnwick {

using remote_detail::parse_decimal_u64;

// Scans for a braced byte count followed by CRLF or a bare LF, steps over the bytes it announces,
// and goes on, so the last complete literal is the one returned, as a copy. Throws when none is
// complete or a count exceeds max_bytes.
std::string extract_imap_literal(std::string_view text, std::uint64_t max_bytes) {
    if (text.empty()) throw std::runtime_error(remote_detail::kIncompleteLiteral);
    bool found = false;
    std::size_t found_start = 0;
    std::uint64_t found_length = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos || open + 1 >= text.size()) break;
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        std::uint64_t length = 0;
        if (!parse_decimal_u64(text.substr(open + 1, close - open - 1), length)) {
            pos = close + 1;
            continue;
        }
        if (close + 1 >= text.size()) break;
        std::size_t data;
        // For "{3}\r\nabc", close is 2, so data is 5 and the next scan starts at 8.
        if (text.substr(close + 1, 2) == "\r\n") {
            data = close + 3;
        } else if (text[close + 1] == '\n') {
            data = close + 2;
        } else {
            pos = close + 1;
            continue;
        }
        // Checked before completeness, so an oversized count throws even after an earlier literal
        // was found.
        if (length > max_bytes) throw std::runtime_error(remote_detail::kLiteralTooLarge);
        // data never exceeds text.size() here, so the subtraction cannot wrap, whereas data +
        // length could for a huge count.
        if (length > text.size() - data) break;  // incomplete: the scan ends here
        found = true;
        found_start = data;
        found_length = length;
        pos = data + length;
        if (pos >= text.size()) break;
    }
    if (!found) throw std::runtime_error(remote_detail::kIncompleteLiteral);
    return std::string(text.substr(found_start, found_length));
}

}  // namespace tarnwick
