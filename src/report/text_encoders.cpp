// Encoders that make text from the input safe for each report destination.
// Each one repairs UTF-8 and escapes in a single fused pass: well-formed runs
// go through the destination's byte-class table and are copied in stretches,
// and each byte that cannot stay becomes one U+FFFD.

#include <array>
#include <charconv>
#include <cstring>

#include "report/report.h"

namespace tarnwick {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// ---- eight bytes at a time: skip stretches that hold no byte of interest ----
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}
// Exact "any byte below n" test for n <= 0x80.
inline bool has_byte_below(std::uint64_t word, unsigned char n) { return ((word - kOnes * n) & ~word & kHighs) != 0; }
inline bool has_byte(std::uint64_t word, unsigned char value) { return has_byte_below(word ^ (kOnes * value), 1); }

inline bool json_quiet(std::uint64_t w) { return !(has_byte_below(w, 0x20) || has_byte(w, '"') || has_byte(w, '\\')); }
inline bool xml_quiet(std::uint64_t w) {
    return !(has_byte_below(w, 0x20) || has_byte(w, '"') || has_byte(w, '&') || has_byte(w, '\'') ||
             has_byte(w, '<') || has_byte(w, '>') || has_byte(w, 0xEF));
}
inline bool terminal_quiet(std::uint64_t w) {
    return !(has_byte_below(w, 0x20) || has_byte(w, 0x7F) || has_byte(w, 0xC2) || has_byte(w, 0xE2));
}

template <bool (*Quiet)(std::uint64_t)>
inline const unsigned char* skip_quiet(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8 && Quiet(load8(p))) p += 8;
    return p;
}

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence led by *p, or 0 when it is not one.
// The second-byte ranges reject overlong forms, surrogates and values above
// U+10FFFF exactly as assembling the code point would.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && is_continuation(p[1]) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return 0;
        if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
        if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// End of the well-formed stretch that starts at p.
const unsigned char* valid_run_end(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        while (end - p >= 8 && (load8(p) & kHighs) == 0) p += 8;
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = sequence_length(p, end);
        if (n == 0) break;
        p += n;
    }
    return p;
}

// Calls escape(run_begin, run_end) for each well-formed stretch and writes
// one U+FFFD into `out` for each byte between them.
template <class Escape>
void for_each_valid_run(std::string& out, std::string_view text, Escape&& escape) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char* run_end = valid_run_end(p, end);
        if (run_end != p) escape(p, run_end);
        p = run_end;
        if (p < end) {
            out.append(kReplacement);
            ++p;
        }
    }
}

inline void append_bytes(std::string& out, const unsigned char* begin, const unsigned char* end) {
    out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// ---- byte classes ----
enum : std::uint8_t { kCopy = 0, kEscape = 1, kDrop = 2, kLineFeed = 3, kLead = 4 };

using ClassTable = std::array<std::uint8_t, 256>;

constexpr ClassTable make_json_table() {
    ClassTable table{};
    for (int b = 0; b < 0x20; ++b) table[b] = kEscape;
    table['"'] = kEscape;
    table['\\'] = kEscape;
    return table;
}

constexpr ClassTable make_xml_table() {
    ClassTable table{};
    for (int b = 0; b < 0x20; ++b) table[b] = kDrop;
    table['\t'] = kCopy;
    table['\n'] = kCopy;
    table['\r'] = kCopy;
    table['"'] = kEscape;
    table['&'] = kEscape;
    table['\''] = kEscape;
    table['<'] = kEscape;
    table['>'] = kEscape;
    table[0xEF] = kLead;  // may lead U+FFFE or U+FFFF
    return table;
}

constexpr ClassTable make_terminal_table() {
    ClassTable table{};
    for (int b = 0; b < 0x20; ++b) table[b] = kEscape;
    table['\t'] = kCopy;
    table['\n'] = kLineFeed;
    table[0x7F] = kEscape;
    table[0xC2] = kLead;  // leads the C1 controls U+0080..U+009F
    table[0xE2] = kLead;  // leads the bidirectional controls and U+2028/U+2029
    return table;
}

constexpr ClassTable kJsonClasses = make_json_table();
constexpr ClassTable kXmlClasses = make_xml_table();
constexpr ClassTable kTerminalClasses = make_terminal_table();

// CSV: bytes skipped by the formula guard, trigger bytes, bytes that force quoting.
constexpr ClassTable make_set(std::string_view members) {
    ClassTable table{};
    for (char c : members) table[static_cast<unsigned char>(c)] = 1;
    return table;
}
constexpr ClassTable kCsvLeadingSpace = make_set("\t\n\r ");
constexpr ClassTable kCsvFormulaTrigger = make_set("+-=@");
constexpr ClassTable kCsvNeedsQuotes = make_set("\n\r\",");

void escape_json_run(std::string& out, const unsigned char* p, const unsigned char* end) {
    const unsigned char* start = p;
    for (; p < end; ++p) {
        p = skip_quiet<json_quiet>(p, end);
        if (p == end) break;
        if (kJsonClasses[*p] == kCopy) continue;
        append_bytes(out, start, p);
        start = p + 1;
        switch (*p) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char escaped[6] = {'\\', 'u', '0', '0', kHexLower[*p >> 4], kHexLower[*p & 0x0F]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    append_bytes(out, start, end);
}

void escape_xml_run(std::string& out, const unsigned char* p, const unsigned char* end) {
    const unsigned char* start = p;
    while (p < end) {
        p = skip_quiet<xml_quiet>(p, end);
        if (p == end) break;
        const std::uint8_t cls = kXmlClasses[*p];
        if (cls == kCopy) {
            ++p;
            continue;
        }
        if (cls == kLead) {
            // In a well-formed run EF always has two continuation bytes.
            if (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
                // XML 1.0 has no U+FFFE or U+FFFF character.
                append_bytes(out, start, p);
                out.append(kReplacement);
                p += 3;
                start = p;
            } else {
                p += 3;
            }
            continue;
        }
        append_bytes(out, start, p);
        switch (*p) {
            case '"': out.append("&quot;"); break;
            case '&': out.append("&amp;"); break;
            case '\'': out.append("&apos;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            default: break;  // a dropped control byte
        }
        ++p;
        start = p;
    }
    append_bytes(out, start, end);
}

inline void append_hex_escape(std::string& out, unsigned char byte) {
    const char escaped[4] = {'\\', 'x', kHexUpper[byte >> 4], kHexUpper[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
}

void escape_terminal_run(std::string& out, const unsigned char* p, const unsigned char* end, bool keep_line_feeds) {
    const unsigned char* start = p;
    while (p < end) {
        p = skip_quiet<terminal_quiet>(p, end);
        if (p == end) break;
        const std::uint8_t cls = kTerminalClasses[*p];
        if (cls == kCopy || (cls == kLineFeed && keep_line_feeds)) {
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

// The text itself when it is well-formed, else its repaired copy in `storage`.
std::string_view sanitized_view(std::string_view text, std::string& storage) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (valid_run_end(p, p + text.size()) == p + text.size()) return text;
    storage.reserve(text.size() + 8);
    append_sanitized_utf8(storage, text);
    return storage;
}

}  // namespace

void append_sanitized_utf8(std::string& out, std::string_view text) {
    for_each_valid_run(out, text, [&out](const unsigned char* begin, const unsigned char* end) {
        append_bytes(out, begin, end);
    });
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_sanitized_utf8(out, text);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for_each_valid_run(out, text, [&out](const unsigned char* begin, const unsigned char* end) {
        escape_json_run(out, begin, end);
    });
    out.push_back('"');
}

std::string escape_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

void append_xml_escaped(std::string& out, std::string_view text) {
    for_each_valid_run(out, text, [&out](const unsigned char* begin, const unsigned char* end) {
        escape_xml_run(out, begin, end);
    });
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_xml_escaped(out, text);
    return out;
}

void append_terminal_safe_text(std::string& out, std::string_view text, bool keep_line_feeds) {
    for_each_valid_run(out, text, [&out, keep_line_feeds](const unsigned char* begin, const unsigned char* end) {
        escape_terminal_run(out, begin, end, keep_line_feeds);
    });
}

std::string terminal_safe_text(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    append_terminal_safe_text(out, text, keep_line_feeds);
    return out;
}

void append_csv_cell(std::string& out, std::string_view text) {
    std::string storage;
    const std::string_view clean = sanitized_view(text, storage);

    std::size_t guard_at = 0;
    while (guard_at < clean.size() && kCsvLeadingSpace[static_cast<unsigned char>(clean[guard_at])]) ++guard_at;
    const bool guarded =
        guard_at < clean.size() && kCsvFormulaTrigger[static_cast<unsigned char>(clean[guard_at])];

    bool quoted = false;
    for (char c : clean) {
        if (kCsvNeedsQuotes[static_cast<unsigned char>(c)]) {
            quoted = true;
            break;
        }
    }

    if (quoted) out.push_back('"');
    out.append(clean.substr(0, guard_at));
    if (guarded) out.push_back('\'');
    std::string_view rest = clean.substr(guard_at);
    if (quoted) {
        for (std::size_t quote = rest.find('"'); quote != std::string_view::npos; quote = rest.find('"')) {
            out.append(rest.substr(0, quote + 1));
            out.push_back('"');
            rest.remove_prefix(quote + 1);
        }
    }
    out.append(rest);
    if (quoted) out.push_back('"');
}

std::string escape_csv_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 3);
    append_csv_cell(out, text);
    return out;
}

std::string format_byte_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t steps = 0;
    while (steps < 4 && value >= 1024.0) {
        value *= 0.0009765625;
        ++steps;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    std::string out(buffer, result.ptr);
    out.push_back(' ');
    out.append(kUnits[steps - 1]);
    return out;
}

void write_xml_indent(std::ostream& out, std::uint64_t level) {
    static constexpr char kSpaces[] = "                                                                ";
    constexpr std::uint64_t chunk = sizeof kSpaces - 1;
    std::uint64_t left = level * 2;
    while (left > 0) {
        const std::uint64_t now = left < chunk ? left : chunk;
        out.write(kSpaces, static_cast<std::streamsize>(now));
        left -= now;
    }
}

std::string part_preview_text(const MimePart& part, std::uint64_t preview_bytes) {
    if (preview_bytes == 0 || !istarts_with(part.content_type.value, "text/")) return {};
    const std::string_view text = part.text;
    const std::size_t take = preview_bytes < text.size() ? static_cast<std::size_t>(preview_bytes) : text.size();
    return terminal_safe_text(text.substr(0, take), true);
}

}  // namespace tarnwick
