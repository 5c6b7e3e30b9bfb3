// UTF-8 sequence checks and terminal-safe text: the one scanner every room's
// repair, validation and escaping stands on.
#include "util/util.h"

namespace tarnwick {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

inline bool terminal_quiet(std::uint64_t w) {
    return !(word_has_byte_below(w, 0x20) || word_has_byte(w, 0x7F) || word_has_byte(w, 0xC2) ||
             word_has_byte(w, 0xE2));
}

enum : std::uint8_t { kCopy = 0, kEscape = 1, kLineFeed = 2, kTab = 3, kLead = 4 };
using ClassTable = std::array<std::uint8_t, 256>;

constexpr ClassTable make_terminal_table() {
    ClassTable table{};
    for (int b = 0; b < 0x20; ++b) table[b] = kEscape;
    table['\t'] = kTab;
    table['\n'] = kLineFeed;
    table[0x7F] = kEscape;
    table[0xC2] = kLead;  // leads the C1 controls U+0080..U+009F
    table[0xE2] = kLead;  // leads the bidirectional controls and U+2028/U+2029
    return table;
}
constexpr ClassTable kTerminalClasses = make_terminal_table();

inline void append_bytes(std::string& out, const unsigned char* begin, const unsigned char* end) {
    out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

inline void append_hex_escape(std::string& out, unsigned char byte) {
    const char escaped[4] = {'\\', 'x', kHexUpper[byte >> 4], kHexUpper[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
}

// What stays as it is besides printable text: TAB in values, LF where asked.
struct TerminalKeep {
    bool tabs;
    bool line_feeds;
};

void escape_terminal_run(std::string& out, const unsigned char* p, const unsigned char* end, TerminalKeep keep) {
    const unsigned char* start = p;
    while (p < end) {
        while (end - p >= 8 && terminal_quiet(load_word(p))) p += 8;
        if (p == end) break;
        const std::uint8_t cls = kTerminalClasses[*p];
        if (cls == kCopy || (cls == kTab && keep.tabs) || (cls == kLineFeed && keep.line_feeds)) {
            ++p;
            continue;
        }
        if (cls == kLead) {
            // C2 80..C2 9F are the C1 controls, which terminals execute
            // (CSI, OSC, ...); in a well-formed run C2 has one continuation
            // byte. Of the E2 sequences (two continuation bytes), those that
            // reorder or break the displayed line are escaped too, so that a
            // name cannot show as something it is not.
            const std::size_t length = p[0] == 0xC2 ? 2 : 3;
            if (length == 2 ? p[1] <= 0x9F : is_display_control(p[1], p[2])) {
                append_bytes(out, start, p);
                for (std::size_t k = 0; k < length; ++k) append_hex_escape(out, p[k]);
                p += length;
                start = p;
            } else {
                p += length;
            }
            continue;
        }
        append_bytes(out, start, p);
        append_hex_escape(out, *p);
        ++p;
        start = p;
    }
    append_bytes(out, start, end);
}

void append_terminal(std::string& out, std::string_view text, TerminalKeep keep) {
    for_each_valid_utf8_run(out, text, [&out, keep](const unsigned char* begin, const unsigned char* end) {
        escape_terminal_run(out, begin, end, keep);
    });
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return utf8_valid_run_end(p, p + bytes.size()) == p + bytes.size();
}

void append_terminal_safe_text(std::string& out, std::string_view text, bool keep_line_feeds) {
    append_terminal(out, text, TerminalKeep{true, keep_line_feeds});
}

std::string terminal_safe_text(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    append_terminal_safe_text(out, text, keep_line_feeds);
    return out;
}

void append_terminal_safe_name(std::string& out, std::string_view name) {
    append_terminal(out, name, TerminalKeep{false, false});
}

}  // namespace tarnwick
