// RFC 2047 encoded words in header text. The scan only ever moves forward:
// each candidate's delimiters are found by forward searches from the previous
// one, so a header decodes in time linear in its length.
#include <cstring>

#include "message/decoders.h"

namespace tarnwick {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Whitespace that may separate two encoded words: SP, TAB, CR, LF.
bool only_folding_whitespace(std::string_view gap) {
    for (char c : gap) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

}  // namespace

bool decode_encoded_word(std::string_view charset, std::string_view encoding, std::string_view payload,
                         std::string& out) {
    bool good = false;
    std::string bytes;
    if (iequals(encoding, "b")) {
        bytes = decode_base64(payload, &good);
    } else if (iequals(encoding, "q")) {
        bytes = decode_quoted_printable(payload, true, &good);
    }
    if (good) out.append(charset_to_utf8(bytes, charset));
    return good;
}

std::string decode_encoded_words(std::string_view text) {
    std::string out;
    // Nothing to decode: the common header costs one search and one copy.
    if (text.find("=?") == npos) return std::string(text);
    out.reserve(text.size());

    const std::size_t n = text.size();
    std::size_t p = 0;
    bool previous_decoded = false;
    while (p < n) {
        if (n - p == 1) {
            out.push_back(text[p]);
            break;
        }
        const std::size_t start = text.find("=?", p);
        const std::size_t q1 = start == npos ? npos : text.find('?', start + 2);
        const std::size_t q2 = q1 == npos ? npos : text.find('?', q1 + 1);
        const std::size_t end = q2 == npos ? npos : text.find("?=", q2 + 1);
        if (end == npos) {
            out.append(text.substr(p));
            break;
        }

        const std::string_view gap = text.substr(p, start - p);
        if (!(previous_decoded && !gap.empty() && only_folding_whitespace(gap))) out.append(gap);

        const std::string_view charset = text.substr(start + 2, q1 - start - 2);
        const std::string_view encoding = text.substr(q1 + 1, q2 - q1 - 1);
        const std::string_view payload = text.substr(q2 + 1, end - q2 - 1);
        const bool good = decode_encoded_word(charset, encoding, payload, out);
        if (!good) out.append(text.substr(start, end + 2 - start));
        previous_decoded = good;
        p = end + 2;
    }
    return out;
}

}  // namespace tarnwick
