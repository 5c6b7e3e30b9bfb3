// The raw split of a message and the simple and relaxed canonical forms DKIM
// signs (RFC 6376 section 3.4). Every function is one pass over its input.
#include <array>
#include <cstring>

#include "auth/detail/dkim_canonical.h"
#include "util/util.h"

namespace tarnwick {
namespace {

constexpr std::array<bool, 256> make_table(std::string_view bytes) {
    std::array<bool, 256> table{};
    for (char c : bytes) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr auto kWsp = make_table(" \t");
constexpr auto kFoldingWhitespace = make_table(" \t\r\n");
constexpr auto kLineEnd = make_table("\r\n");

inline bool is_wsp(char c) { return kWsp[static_cast<unsigned char>(c)]; }

std::string_view trim_view(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && kFoldingWhitespace[static_cast<unsigned char>(text[begin])]) ++begin;
    while (end > begin && kFoldingWhitespace[static_cast<unsigned char>(text[end - 1])]) --end;
    return text.substr(begin, end - begin);
}

// Appends `line` with every run of WSP written as one SP, except that a
// single SP (the common case) is left in the run that is copied whole.
void append_compressed(std::string& out, const char* begin, const char* end) {
    const char* run = begin;
    const char* p = begin;
    while (p < end) {
        if (!is_wsp(*p)) {
            ++p;
            continue;
        }
        const char* q = p + 1;
        while (q < end && is_wsp(*q)) ++q;
        if (q - p == 1 && *p == ' ') {
            p = q;
            continue;
        }
        out.append(run, p);
        out.push_back(' ');
        run = p = q;
    }
    out.append(run, end);
}

}  // namespace

bool is_relaxed_mode(std::string_view mode) { return iequals(mode, "relaxed"); }

std::string normalize_line_endings(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const char* q = p;
        while (q < end && !kLineEnd[static_cast<unsigned char>(*q)]) ++q;
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') {
            out.append(p, q + 2);  // already a CRLF: it stays in the copied run
            p = q + 2;
            continue;
        }
        out.append(p, q);
        if (q == end) break;
        out.append("\r\n", 2);
        p = q + 1;
    }
    return out;
}

RawMessageSplit split_raw_message(std::string_view raw) {
    RawMessageSplit split;
    std::string normalized = normalize_line_endings(raw);
    const std::size_t separator = std::string_view(normalized).find("\r\n\r\n");
    const std::size_t header_end = separator == std::string_view::npos ? normalized.size() : separator;
    if (separator == std::string_view::npos) split.warnings.emplace_back("Raw message has no header/body separator");

    const std::string_view header(normalized.data(), header_end);
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t eol = header.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = header.size();
        const std::string_view line = header.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.empty()) {
            if (eol == header.size()) break;
            continue;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !split.fields.empty()) {
            std::string& last = split.fields.back().raw;
            last.append("\r\n", 2);
            last.append(line);
        } else {
            RawHeaderField field;
            field.raw.assign(line);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                split.warnings.emplace_back("Malformed raw header without colon");
            } else {
                field.name = ascii_lower(trim_view(line.substr(0, colon)));
            }
            split.fields.push_back(std::move(field));
        }
        if (eol == header.size()) break;
    }

    if (separator != std::string_view::npos) {
        normalized.erase(0, separator + 4);
        split.body = std::move(normalized);
    }
    return split;
}

std::string unfold_header_value(std::string_view raw_field) {
    const std::size_t colon = raw_field.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view value = raw_field.substr(colon + 1);
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t crlf = value.find("\r\n", i);
        if (crlf == std::string_view::npos) {
            out.append(value.substr(i));
            break;
        }
        out.append(value.substr(i, crlf - i));
        std::size_t next = crlf + 2;
        if (next < value.size() && is_wsp(value[next])) {
            while (next < value.size() && is_wsp(value[next])) ++next;
            out.push_back(' ');
        } else {
            out.append("\r\n", 2);
        }
        i = next;
    }
    return std::string(trim_view(out));
}

std::string canonicalize_dkim_header(const RawHeaderField& field, std::string_view mode, bool with_crlf) {
    std::string out;
    if (!is_relaxed_mode(mode)) {
        out.reserve(field.raw.size() + 2);
        out = field.raw;
    } else {
        const std::size_t colon = field.raw.find(':');
        if (colon == std::string::npos) return out;
        const std::string value = unfold_header_value(field.raw);
        out.reserve(colon + value.size() + 3);
        out = ascii_lower(trim_view(std::string_view(field.raw).substr(0, colon)));
        out.push_back(':');
        // The unfolded value is already trimmed, so only inner runs remain.
        append_compressed(out, value.data(), value.data() + value.size());
    }
    if (with_crlf) out.append("\r\n", 2);
    return out;
}

void canonicalize_normalized_body(std::string_view body, bool relaxed, CanonicalBody& out) {
    out.relaxed = relaxed;
    out.source = body;
    out.length = 0;
    out.add_crlf = false;
    out.storage.clear();
    if (!relaxed) {
        if (body.empty()) {
            out.add_crlf = true;
            return;
        }
        if (body.size() < 2 || body.substr(body.size() - 2) != "\r\n") {
            out.length = body.size();
            out.add_crlf = true;
            return;
        }
        std::size_t length = body.size();
        while (length >= 4 && std::memcmp(body.data() + length - 4, "\r\n\r\n", 4) == 0) length -= 2;
        out.length = length;  // a body of empty lines only keeps one CRLF
        return;
    }

    std::string& text = out.storage;
    text.reserve(body.size() + 2);
    const char* p = body.data();
    const char* const end = p + body.size();
    while (p < end) {
        const char* line_end = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
        if (line_end == nullptr) line_end = end;
        const char* content_end = line_end;
        while (content_end > p && is_wsp(content_end[-1])) --content_end;
        append_compressed(text, p, content_end);
        text.append("\r\n", 2);  // an unterminated last line still counts as a line
        p = line_end == end ? end : line_end + 2;
    }
    while (text.size() >= 4 && std::memcmp(text.data() + text.size() - 4, "\r\n\r\n", 4) == 0) {
        text.resize(text.size() - 2);
    }
    if (text == "\r\n") text.clear();
}

std::string canonicalize_dkim_body(std::string_view body, std::string_view mode) {
    const std::string normalized = normalize_line_endings(body);
    CanonicalBody canonical;
    canonicalize_normalized_body(normalized, is_relaxed_mode(mode), canonical);
    std::string out(canonical.text());
    if (canonical.add_crlf) out.append("\r\n", 2);
    return out;
}

std::string remove_dkim_signature_value(std::string_view raw_field) {
    const std::size_t colon = raw_field.find(':');
    if (colon == std::string_view::npos) return std::string(raw_field);
    std::size_t item = colon + 1;
    while (item <= raw_field.size()) {
        std::size_t item_end = raw_field.find(';', item);
        if (item_end == std::string_view::npos) item_end = raw_field.size();
        const std::string_view text = raw_field.substr(item, item_end - item);
        const std::size_t eq = text.find('=');
        if (!text.empty() && eq != std::string_view::npos && iequals(trim_view(text.substr(0, eq)), "b")) {
            std::string out;
            out.reserve(raw_field.size());
            out.append(raw_field.substr(0, item + eq + 1));
            out.append(raw_field.substr(item_end));
            return out;
        }
        if (item_end == raw_field.size()) break;
        item = item_end + 1;
    }
    return std::string(raw_field);
}

std::string strip_folding_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!kFoldingWhitespace[static_cast<unsigned char>(c)]) out.push_back(c);
    }
    return out;
}

}  // namespace tarnwick
