// The raw split of a message and the simple and relaxed canonical forms DKIM
// signs (RFC 6376 section 3.4). Every function is one pass over its input.
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "auth/detail/dkim_canonical.h"
#include "util/util.h"

namespace tarnwick {
namespace {

constexpr ByteSet kWsp = make_byte_set(" \t");
constexpr ByteSet kFoldingWhitespace = make_byte_set(" \t\r\n");
constexpr ByteSet kLineEnd = make_byte_set("\r\n");

inline bool is_wsp(char c) { return kWsp[static_cast<unsigned char>(c)]; }

// Eight bytes at a time: a word whose bytes hold none of the interesting
// values is skipped whole. The flags may also mark a byte above a real match
// (borrow), which only sends that word down the exact byte-wise path.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline std::uint64_t byte_flags(std::uint64_t word, unsigned char value) {
    const std::uint64_t x = word ^ (kOnes * value);
    return (x - kOnes) & ~x & kHigh;
}

// The first CR or LF at or after `p`, or `end`.
const char* find_line_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        const std::uint64_t word = load_word(p);
        if ((byte_flags(word, '\r') | byte_flags(word, '\n')) != 0) break;
        p += 8;
    }
    while (p < end && !kLineEnd[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Whether the next window at `p` may hold a WSP run to rewrite: a TAB, two
// SPs in a row or (for a body, `Body`) a SP before a CR, starting in its
// first `width` - 1 bytes. Windows are stepped by `width` - 1, so a pair
// across a window edge starts at the next window's first byte. Returns the
// step to skip, or 0 to look byte by byte.
template <bool Body>
inline std::size_t quiet_window(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(' '))));
        unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
        unsigned follows = spaces;
        if constexpr (Body) {
            follows |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
        }
        marks |= spaces & (follows >> 1);
        return (marks & 0x7FFFu) == 0 ? 15 : 0;
    }
#endif
    if (end - p >= 8) {
        const std::uint64_t word = load_word(p);
        const std::uint64_t spaces = byte_flags(word, ' ');
        std::uint64_t follows = spaces;
        if constexpr (Body) follows |= byte_flags(word, '\r');
        return ((byte_flags(word, '\t') | (spaces & (follows >> 8))) & (kHigh >> 8)) == 0 ? 7 : 0;
    }
    return 0;
}

// Writes [run, ...) up to each run of WSP in [begin, end) that must change,
// and moves `run` past it: a run becomes one SP, except that a single SP (the
// common case) stays in the stretch still to be copied, which the caller
// appends. For a body (`Body`), a run before a CRLF or at the end goes; one
// before a lone CR is inside its line.
template <bool Body>
void compress_wsp(std::string& out, const char*& run, const char* begin, const char* end) {
    const char* p = begin;
    while (p < end) {
        if (const std::size_t step = quiet_window<Body>(p, end)) {
            p += step;
            continue;
        }
        // A WSP run may have begun before this window; look at 16 bytes
        // (or the rest) one by one, whole runs at a time.
        while (p > run && p > begin && is_wsp(p[-1])) --p;
        const char* const window_end = end - p > 16 ? p + 16 : end;
        while (p < window_end) {
            if (!is_wsp(*p)) {
                ++p;
                continue;
            }
            const char* q = p + 1;
            while (q < end && is_wsp(*q)) ++q;
            if (Body && (q == end || (*q == '\r' && q + 1 < end && q[1] == '\n'))) {
                out.append(run, p);
                run = q;
            } else if (!(q - p == 1 && *p == ' ')) {
                out.append(run, p);
                out.push_back(' ');
                run = q;
            }
            p = q;
        }
    }
}

}  // namespace

bool is_relaxed_mode(std::string_view mode) { return iequals(mode, "relaxed"); }

std::string normalize_line_endings(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    // Only a lone LF is rewritten, so mail that already ends its lines with
    // CRLF is copied in runs as long as the stretch between two lone LFs.
    const char* run = begin;
    const auto lone_lf = [&out, &run](const char* at) {
        out.append(run, at);
        out.append("\r\n", 2);
        run = at + 1;
    };
    const char* p = begin;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the LFs with no CR right before them (a CR
    // ending one block pairs with an LF starting the next).
    unsigned carry = 0;
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned cr = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
        const unsigned lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
        for (unsigned lone = lf & ~((cr << 1) | carry); lone != 0; lone &= lone - 1) {
            lone_lf(p + __builtin_ctz(lone));
        }
        carry = cr >> 15;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '\n' && (p == begin || p[-1] != '\r')) lone_lf(p);
    }
    out.append(run, end);
    return out;
}

RawMessageSplit split_raw_message(std::string_view raw) {
    RawMessageSplit split;
    // The header block ends where the message parser ends it: at the first
    // line break (CRLF, lone LF or lone CR) that begins a line.
    const char* const begin = raw.data();
    const char* const end = begin + raw.size();
    const char* header_end = end;
    const char* body = nullptr;
    for (const char* p = begin; p < end;) {
        const char* const brk = find_line_end(p, end);
        if (brk == end) break;
        const char* const after = (*brk == '\r' && brk + 1 < end && brk[1] == '\n') ? brk + 2 : brk + 1;
        if (brk == p) {
            header_end = p;
            body = after;
            break;
        }
        p = after;
    }
    if (body == nullptr) split.warnings.emplace_back("Raw message has no header/body separator");

    // Inside the block, lines end at LF alone, as the parser cuts them: a CR
    // right before the LF belongs to the line end, any other CR is a byte of
    // the field. So every field here is one the parser and the report see,
    // and a lone CR can hide no field from them.
    const std::string_view header(begin, static_cast<std::size_t>(header_end - begin));
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t eol = header.find('\n', pos);
        if (eol == std::string_view::npos) eol = header.size();
        std::string_view line = header.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (continuation && !split.fields.empty()) {
            std::string& last = split.fields.back().raw;
            last.append("\r\n", 2);
            last.append(line);
            continue;
        }
        RawHeaderField field;
        field.raw.assign(line);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            split.warnings.emplace_back("Malformed raw header without colon");
        } else if (!continuation) {
            // A continuation line with no field before it is dropped by the
            // parser, so it names no field here.
            field.name = ascii_lower(trim_view(line.substr(0, colon)));
        }
        split.fields.push_back(std::move(field));
    }

    // The body's lines end where the MIME parser ends them, at CRLF or a lone
    // LF; a lone CR is a byte of its line there, as in the header, so no
    // boundary or part the report does not show can be signed.
    if (body != nullptr) split.body = normalize_line_endings(std::string_view(body, static_cast<std::size_t>(end - body)));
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
        const char* run = value.data();
        compress_wsp<false>(out, run, value.data(), value.data() + value.size());
        out.append(run, value.data() + value.size());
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
    // Unchanged stretches, line ends included, are copied whole from `run`;
    // every LF of the body already ends a CRLF.
    const char* run = p;
    compress_wsp<true>(text, run, p, end);
    text.append(run, end);
    // An unterminated last line still counts as a line.
    if (!body.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) text.append("\r\n", 2);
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
