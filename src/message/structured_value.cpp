// Content-Type / Content-Disposition style values: a lower-cased value and
// its parameters, with RFC 2231 charsets, percent-encoding and continuations
// and RFC 2047 words in plain values. Nothing here fails on bad input: what
// cannot be understood is dropped quietly and the rest still parses.
#include <algorithm>
#include <map>

#include "message/decoders.h"

namespace tarnwick {
namespace {

// One numbered section of a continued parameter, kept until all are seen.
struct ParameterPiece {
    // Taken from the digits in the parameter name; after sorting it must equal the piece's index
    // in its list, or the whole parameter is dropped.
    std::uint64_t section = 0;
    // True when the name ended in a second '*': only then is the text percent-decoded, and only in
    // section 0 is a charset looked for.
    bool extended = false;
    // Already unquoted, but still percent-encoded if extended, since decoding waits until the
    // sections are in order.
    std::string text;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recognises "base*digits" or "base*digits*" where base has no '*'.
bool parse_continuation_name(std::string_view name, std::string_view& base, std::uint64_t& section,
                             bool& extended) {
    // For "filename*0*" the star is at 8, so base is "filename", section 0 and extended true. A
    // bare "filename*" has no digits and returns false, which leaves it to the caller's
    // single-value branch.
    const std::size_t star = name.find('*');
    if (star == std::string_view::npos) return false;
    std::size_t i = star + 1;
    std::uint64_t number = 0;
    const std::size_t digits_start = i;
    while (i < name.size() && is_digit(name[i])) {
        number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');  // wraps on overflow
        ++i;
    }
    if (i == digits_start) return false;
    bool final_star = false;
    if (i < name.size() && name[i] == '*') {
        final_star = true;
        ++i;
    }
    if (i != name.size()) return false;
    // The outputs are written only on success, and base is a view into name, so it must be copied
    // before name changes or goes away.
    base = name.substr(0, star);
    section = number;
    extended = final_star;
    return true;
}

}  // namespace

// Returns at least one piece, even for empty text, and parse_structured_value relies on that.
// Quotes and backslashes stay in the pieces, and an unclosed quote takes every later separator
// into its piece.
std::vector<std::string> split_unquoted(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    const std::size_t n = text.size();
    bool quoted = false;
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                if (i + 1 >= n) break;  // a trailing backslash ends the walk
                ++i;                    // the escaped byte is never looked at
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == separator) {
            pieces.emplace_back(text.substr(piece_start, i - piece_start));
            piece_start = i + 1;
        }
    }
    pieces.emplace_back(text.substr(piece_start));
    return pieces;
}

// Splits charset'language'text at the first two apostrophes and discards the language:
// "utf-8'en'a%20b" gives charset "utf-8" and value "a b". With fewer than two apostrophes the
// whole text is the value and the charset is empty.
Rfc2231Value split_rfc2231_value(std::string_view value) {
    const std::size_t first = value.find('\'');
    const std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return {std::string(), percent_decode(value)};
    return {std::string(value.substr(0, first)), percent_decode(value.substr(second + 1))};
}

StructuredHeaderValue parse_structured_value(std::string_view header_text, std::string_view default_value) {
    StructuredHeaderValue result;
    result.value = ascii_lower(trim_whitespace(default_value));

    const std::vector<std::string> pieces = split_unquoted(header_text, ';');
    std::string first = ascii_lower(trim_whitespace(pieces.front()));
    // An empty leading value, as in "; charset=x", keeps the default while the parameters are
    // still read.
    if (!first.empty()) result.value = std::move(first);
    if (pieces.size() == 1) return result;

    // Continuations are assembled after the direct parameters, bases in byte
    // order (std::string compares as unsigned bytes).
    std::map<std::string, std::vector<ParameterPiece>> continuations;

    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const std::string_view piece = pieces[k];
        // Only the first '=' separates name from value, so a boundary containing '=' survives.
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = ascii_lower(trim_whitespace(piece.substr(0, eq)));
        if (name.empty()) continue;
        std::string raw = unquote(piece.substr(eq + 1));

        std::string_view base;
        std::uint64_t section = 0;
        bool extended = false;
        // Tested before the plain trailing '*', because "name*0*" ends in one too.
        if (parse_continuation_name(name, base, section, extended)) {
            continuations[std::string(base)].push_back({section, extended, std::move(raw)});
        } else if (name.back() == '*') {
            name.pop_back();
            Rfc2231Value split = split_rfc2231_value(raw);
            result.parameters.push_back({std::move(name), charset_to_utf8(split.value, split.charset)});
        } else {
            result.parameters.push_back({std::move(name), decode_encoded_words(raw)});
        }
    }

    for (auto& [base, list] : continuations) {
        // Sections may arrive in any order; sorting lets one index comparison find every defect.
        // Sections 0, 2 fail at index 1, and 0, 1, 1 fail at index 2.
        std::stable_sort(list.begin(), list.end(),
                         [](const ParameterPiece& a, const ParameterPiece& b) { return a.section < b.section; });
        bool complete = true;
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k].section != k) {
                complete = false;
                break;
            }
        }
        if (!complete) continue;  // a gap, a repeat or no section 0

        std::string bytes;
        std::string charset;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const ParameterPiece& piece = list[k];
            if (!piece.extended) {
                // A section without the second '*' is literal, so a '%' in it stays as it is.
                bytes += piece.text;
            } else if (k == 0) {
                Rfc2231Value split = split_rfc2231_value(piece.text);
                charset = std::move(split.charset);
                bytes += split.value;
            } else {
                // Later sections carry no charset prefix, so apostrophes here are ordinary text.
                bytes += percent_decode(piece.text);
            }
        }
        // Converted only after joining, so a multibyte character split between two sections is
        // still whole when the charset is applied.
        result.parameters.push_back({base, charset_to_utf8(bytes, charset)});
    }
    return result;
}

// The first match wins, so a direct parameter beats a continued one of the same name, which was
// appended later. An absent parameter and an empty one look alike to the caller.
std::string parameter_value(const StructuredHeaderValue& record, std::string_view name) {
    for (const NameValue& parameter : record.parameters) {
        if (iequals(parameter.name, name)) return parameter.value;
    }
    return std::string();
}

}  // namespace tarnwick
