// Encoders that make text from the input safe for each report destination.
// Each one repairs UTF-8 and escapes in a single fused pass: well-formed runs
// go through the destination's byte-class table and are copied in stretches,
// and each byte that cannot stay becomes one U+FFFD.

#include <array>
#include <charconv>

#include "report/report.h"

namespace tarnwick {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Tests eight bytes at once. It must reject each byte that make_json_table() marks as something
// other than kCopy, or skip_quiet() would step over a byte that has to be escaped.
inline bool json_quiet(std::uint64_t w) {
    return !(word_has_byte_below(w, 0x20) || word_has_byte(w, '"') || word_has_byte(w, '\\'));
}
// Rejects TAB, LF and CR with the other control bytes although the table copies them; that only
// sends them through the byte-by-byte path. 0xEF is rejected so that escape_xml_run() can look at
// the two bytes after it.
inline bool xml_quiet(std::uint64_t w) {
    return !(word_has_byte_below(w, 0x20) || word_has_byte(w, '"') || word_has_byte(w, '&') ||
             word_has_byte(w, '\'') || word_has_byte(w, '<') || word_has_byte(w, '>') || word_has_byte(w, 0xEF));
}

// Stops at the first word that is not quiet, or when fewer than eight bytes are left. The result
// can therefore sit up to seven bytes before the byte that matters, or at end, and callers still
// have to check the byte they get. The length test keeps load_word() inside the run.
template <bool (*Quiet)(std::uint64_t)>
inline const unsigned char* skip_quiet(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8 && Quiet(load_word(p))) p += 8;
    return p;
}

inline void append_bytes(std::string& out, const unsigned char* begin, const unsigned char* end) {
    out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// ---- byte classes ----
enum : std::uint8_t { kCopy = 0, kEscape = 1, kDrop = 2, kLead = 3 };

using ClassTable = std::array<std::uint8_t, 256>;

constexpr ClassTable make_json_table() {
    // Starts out as all zeros, which is kCopy, so bytes not set below are copied, those of
    // multi-byte characters included.
    ClassTable table{};
    for (int b = 0; b < 0x20; ++b) table[b] = kEscape;
    table['"'] = kEscape;
    table['\\'] = kEscape;
    return table;
}

constexpr ClassTable make_xml_table() {
    ClassTable table{};
    // Order matters: the whole range is marked for dropping first, then TAB, LF and CR, the
    // control characters below 0x20 that XML 1.0 allows, are put back.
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

constexpr ClassTable kJsonClasses = make_json_table();
constexpr ClassTable kXmlClasses = make_xml_table();

// CSV: bytes skipped by the formula guard, trigger bytes, bytes that force quoting.
constexpr const ByteSet& kCsvLeadingSpace = kWhitespaceBytes;
constexpr ByteSet kCsvFormulaTrigger = make_byte_set("+-=@");
constexpr ByteSet kCsvNeedsQuotes = make_byte_set("\n\r\",");

// Copies in stretches: start marks the first byte not yet appended, p the byte under test. For a"b
// the quote stops p at 1, so a is appended, then the escape; start moves to 2 and the final append
// adds b.
void escape_json_run(std::string& out, const unsigned char* p, const unsigned char* end) {
    const unsigned char* start = p;
    for (; p < end; ++p) {
        p = skip_quiet<json_quiet>(p, end);
        // The skip can land on end, where reading *p would leave the run.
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
        // Tells two code points from the others that begin with EF: U+FFFE is EF BF BE and U+FFFF
        // is EF BF BF. The run must hold whole characters, because p[1] and p[2] are read without
        // a check against end.
        if (cls == kLead) {
            // In a well-formed run EF always has two continuation bytes.
            if (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
                // XML 1.0 has no U+FFFE or U+FFFF character.
                append_bytes(out, start, p);
                out.append(kUtf8Replacement);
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
        // Moving start past the byte is what removes a dropped control: with 0x01 between a and b,
        // a was appended above and b begins the next stretch, giving ab.
        start = p;
    }
    append_bytes(out, start, end);
}

// The text itself when it is well-formed, else its repaired copy in `storage`.
std::string_view sanitized_view(std::string_view text, std::string& storage) {
    // The result may point into text or into storage, so both must outlive it. storage has to
    // arrive empty, as the returned view covers all of it.
    if (is_valid_utf8(text)) return text;
    storage.reserve(text.size() + 8);
    append_sanitized_utf8(storage, text);
    return storage;
}

}  // namespace

void append_sanitized_utf8(std::string& out, std::string_view text) {
    for_each_valid_utf8_run(out, text, [&out](const unsigned char* begin, const unsigned char* end) {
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
    for_each_valid_utf8_run(out, text, [&out](const unsigned char* begin, const unsigned char* end) {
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
    for_each_valid_utf8_run(out, text, [&out](const unsigned char* begin, const unsigned char* end) {
        escape_xml_run(out, begin, end);
    });
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_xml_escaped(out, text);
    return out;
}

void append_csv_cell(std::string& out, std::string_view text) {
    std::string storage;
    const std::string_view clean = sanitized_view(text, storage);

    // The formula test looks past leading whitespace, so a cell with spaces before = is caught as
    // well. A cell that is empty or all whitespace leaves guard_at at the size and is not guarded.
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
    // The apostrophe goes right before the trigger byte, after the leading whitespace and inside
    // the quotes if there are any. The cell =A,"x" comes out as "'=A,""x""" this way.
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
    // Smaller sizes have returned above, so at least one step is taken and steps - 1 is a valid
    // index. The limit of four keeps larger sizes in TiB. 1536 takes one step to 1.5 and prints as
    // 1.500 KiB.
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

std::string part_preview_text(const MimePart& part, std::uint64_t preview_bytes) {
    // A limit of 0 gives no preview, and neither does a part whose type is not text. The text
    // report then leaves out the whole line, while the XML report writes an empty element.
    if (preview_bytes == 0 || !istarts_with(part.content_type.value, "text/")) return {};
    const std::string_view text = part.text;
    // Compares before narrowing, so a huge limit cannot wrap where size_t is smaller than 64 bits.
    // The cut counts bytes, not characters.
    const std::size_t take = preview_bytes < text.size() ? static_cast<std::size_t>(preview_bytes) : text.size();
    return terminal_safe_text(text.substr(0, take), true);
}

}  // namespace tarnwick
