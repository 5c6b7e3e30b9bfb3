// The report encoders repair UTF-8 and escape in one fused pass that skips
// quiet stretches eight bytes at a time. Here each is checked against a
// plain byte-by-byte model: decode each code point, replace what is not
// well-formed with U+FFFD, then escape for the destination.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/report.h"

namespace {

// Compares sanitize_utf8 and the JSON, XML, terminal and CSV escapers with slow models and aborts
// on a difference. Each escaping model first runs model_sanitize, which steps through the input by
// model_sequence_length, so model_terminal may rely on well-formed UTF-8 and look ahead inside a
// sequence. The real encoders get the raw input, not the repaired text, which is what tests repair
// and escaping together.
void require(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], by assembling the code point.
std::size_t model_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        cp = lead & 0x07;
    } else {
        // A continuation byte or anything from 0xF8 up cannot lead; 0 is the mark for ill-formed
        // in this function.
        return 0;
    }
    if (s.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // For E2 82 AC cp goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length, this refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return length;
}

std::string model_sanitize(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = model_sequence_length(s, i);
        if (n == 0) {
            out += kReplacement;
            // Only one byte is passed over, so a cut sequence gives one mark per byte: E2 82 41
            // becomes two replacements and "A".
            ++i;
        } else {
            out += s.substr(i, n);
            i += n;
        }
    }
    return out;
}

std::string model_json(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // unsigned char keeps the bytes of multibyte sequences at 0x80 and above, so the test for c <
    // 0x20 leaves them alone.
    for (unsigned char c : model_sanitize(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string model_xml(std::string_view s) {
    const std::string clean = model_sanitize(s);
    std::string out;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(clean[i]);
        // U+FFFE and U+FFFF are well-formed UTF-8, so model_sanitize lets them through and they
        // must be caught here.
        if (clean.compare(i, 3, "\xEF\xBF\xBE") == 0 || clean.compare(i, 3, "\xEF\xBF\xBF") == 0) {
            out += kReplacement;  // not XML characters
            i += 2;
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&apos;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
            // Control characters that fail this test are dropped without a trace in the output.
            out += static_cast<char>(c);
        }
    }
    return out;
}

// U+200E, U+200F, U+2028..U+202E and U+2066..U+2069, by code point.
bool model_display_control(std::string_view s, std::size_t i) {
    if (static_cast<unsigned char>(s[i]) != 0xE2 || i + 2 >= s.size()) return false;
    // All the listed code points lie in U+2000 to U+2FFF and so start with E2; E2 80 8E gives
    // 0x2000 + 0 + 0x0E, which is U+200E.
    const unsigned cp = (static_cast<unsigned>(s[i] & 0x0F) << 12) | (static_cast<unsigned>(s[i + 1] & 0x3F) << 6) |
                        static_cast<unsigned>(s[i + 2] & 0x3F);
    return cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string model_terminal(std::string_view s, bool keep_line_feeds) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto hex = [](std::string& out, unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    const std::string clean = model_sanitize(s);
    std::string out;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(clean[i]);
        // In repaired text C2 is always followed by a continuation byte, so i + 1 is in range; C2
        // 85 comes out as \xC2\x85.
        if (c == 0xC2 && static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {  // a C1 control
            hex(out, c);
            hex(out, static_cast<unsigned char>(clean[i + 1]));
            ++i;
        } else if (model_display_control(clean, i)) {
            for (std::size_t k = 0; k < 3; ++k) hex(out, static_cast<unsigned char>(clean[i + k]));
            // The loop's own step makes up the third byte.
            i += 2;
        } else if ((c < 0x20 && c != '\t' && !(c == '\n' && keep_line_feeds)) || c == 0x7F) {
            // Tab never comes here, CR always does, and LF only when keep_line_feeds is off.
            hex(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string model_csv(std::string_view s) {
    const std::string clean = model_sanitize(s);
    std::size_t guard = 0;
    while (guard < clean.size() && std::string_view("\t\n\r ").find(clean[guard]) != std::string_view::npos) ++guard;
    // The apostrophe goes after the leading blanks, right before the sign, so " =1" turns into "
    // '=1".
    const bool guarded = guard < clean.size() && std::string_view("+-=@").find(clean[guard]) != std::string_view::npos;
    const bool quoted = clean.find_first_of("\n\r\",") != std::string::npos;
    std::string out = quoted ? "\"" : "";
    out += clean.substr(0, guard);
    if (guarded) out += '\'';
    for (char c : clean.substr(guard)) {
        out += c;
        // Doubling needs no test of quoted, since one '"' in the cell already sets it, and the
        // prefix up to guard holds none.
        if (c == '"') out += '"';
    }
    if (quoted) out += '"';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string clean = tarnwick::sanitize_utf8(input);
    require(clean == model_sanitize(input));
    require(tarnwick::escape_json_string(input) == model_json(input));
    require(tarnwick::escape_xml(input) == model_xml(input));
    require(tarnwick::terminal_safe_text(input, true) == model_terminal(input, true));
    require(tarnwick::terminal_safe_text(input, false) == model_terminal(input, false));
    require(tarnwick::escape_csv_cell(input) == model_csv(input));

    // The append forms add to what is already there.
    std::string out = "prefix";
    tarnwick::append_json_string(out, input);
    require(out == "prefix" + model_json(input));
    return 0;
}
