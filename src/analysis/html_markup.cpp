// Reading one tag, character references and visible-text folding.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/detail/html_markup.h"

namespace tarnwick {
namespace {

// Tag and attribute names: ASCII letters, digits, '-', ':' and '_'.
constexpr std::array<bool, 256> kNameByte = [] {
    // Indexed by unsigned byte value. Entries from 0x80 up stay false, so a non-ASCII byte ends a
    // name.
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : {'-', ':', '_'}) table[c] = true;
    return table;
}();

// Without the cast, a byte of 0x80 or above would be a negative index where char is signed.
inline bool is_name_byte(char c) { return kNameByte[static_cast<unsigned char>(c)]; }

// A reference body ("amp", "#x1F600") holds at most this many bytes, so the
// ';' that ends it lies at most this far plus one after the '&'.
constexpr std::size_t kMaxReferenceBody = 15;

// The body is the text between '&' and ';'. It is compared case-sensitively, so "&AMP;" stays as
// written.
struct NamedReference {
    std::string_view body;
    char byte;
};
// The named nbsp becomes a plain space and later folds like markup whitespace, while "&#160;"
// decodes to the bytes C2 A0, which folding keeps.
constexpr std::array<NamedReference, 6> kNamedReferences{{
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '},
}};

// The array size must equal the number of names: one name too few would leave an empty entry, and
// is_block_element would then accept an empty name. br and hr are also void elements, so they can
// break a line without ever being open.
constexpr std::array<std::string_view, 31> kBlockElements{
    "address", "article", "aside", "blockquote", "br", "div", "dl", "dt", "dd", "fieldset", "figcaption",
    "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main",
    "p", "pre", "section", "table", "tr", "ul", "ol",
};

// HtmlScan does not put these on its stack of open elements, so they wait for no end tag and their
// text is empty.
constexpr std::array<std::string_view, 14> kVoidElements{
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
};

std::size_t skip_whitespace(std::string_view text, std::size_t i) {
    while (i < text.size() && is_html_whitespace(text[i])) ++i;
    return i;
}

// Returns i itself when no name starts there, which is how parse_html_tag notices a byte it must
// step over.
std::size_t name_end(std::string_view text, std::size_t i) {
    while (i < text.size() && is_name_byte(text[i])) ++i;
    return i;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of a numeric body ("#65", "#x41"); false when it is not one
// or does not fit 32 bits.
bool numeric_reference(std::string_view body, std::uint32_t& code_point) {
    // The length test comes first because body[1] is read next.
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Testing after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit product cannot wrap.
        if (value > 0xFFFFFFFFu) return false;
    }
    code_point = static_cast<std::uint32_t>(value);
    return true;
}

// Picks the shortest form by range: 0x1F600 takes the last branch and gives F0 9F 98 80.
// Surrogates and values above 0x10FFFF append nothing.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return;  // a surrogate has no UTF-8 form
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Appends the replacement of one reference body; false when it is not one
// this reader knows.
bool append_reference(std::string& out, std::string_view body) {
    for (const NamedReference& named : kNamedReferences) {
        if (body == named.body) {
            out.push_back(named.byte);
            return true;
        }
    }
    std::uint32_t code_point = 0;
    if (!numeric_reference(body, code_point)) return false;
    // The body counts as handled even if append_utf8 adds nothing, so "&#xD800;" disappears,
    // whereas a number beyond 32 bits was refused above and stays as text.
    append_utf8(out, code_point);
    return true;
}

}  // namespace

// Reads left to right, and each turn of the attribute loop moves i forward, so it ends on any
// input. Something like "!DOCTYPE html" starts with no name byte and returns an empty name, which
// makes HtmlScan skip the tag.
HtmlTag parse_html_tag(std::string_view inner) {
    HtmlTag tag;
    std::size_t i = skip_whitespace(inner, 0);
    if (i < inner.size() && inner[i] == '/') {
        tag.is_end = true;
        i = skip_whitespace(inner, i + 1);
    }
    const std::size_t name_stop = name_end(inner, i);
    tag.name = ascii_lower(inner.substr(i, name_stop - i));
    i = name_stop;
    // Attributes on an end tag are not read.
    if (tag.name.empty() || tag.is_end) return tag;

    while (true) {
        i = skip_whitespace(inner, i);
        if (i >= inner.size()) break;
        if (inner[i] == '/') {
            tag.self_closing = true;
            ++i;
            continue;
        }
        const std::size_t attribute_stop = name_end(inner, i);
        if (attribute_stop == i) {
            ++i;  // '=', a quote, '<', '!' ...: not a name; step over it
            continue;
        }
        // An attribute without '=' keeps an empty value: "input disabled" yields disabled with "".
        // Duplicates are all stored, and lookups take the first.
        NameValue attribute{ascii_lower(inner.substr(i, attribute_stop - i)), {}};
        i = skip_whitespace(inner, attribute_stop);
        if (i < inner.size() && inner[i] == '=') {
            i = skip_whitespace(inner, i + 1);
            if (i < inner.size()) {
                std::string_view raw;
                const char first = inner[i];
                if (first == '"' || first == '\'') {
                    const std::size_t close = inner.find(first, i + 1);
                    // Without a closing quote the value runs to the end of the tag text.
                    const std::size_t stop = close == std::string_view::npos ? inner.size() : close;
                    raw = inner.substr(i + 1, stop - i - 1);
                    i = close == std::string_view::npos ? inner.size() : close + 1;
                } else {
                    // Only whitespace ends an unquoted value, so a slash belongs to it: "a
                    // href=/x/" gives the value "/x/" and does not set self_closing.
                    std::size_t stop = i;
                    while (stop < inner.size() && !is_html_whitespace(inner[stop])) ++stop;
                    raw = inner.substr(i, stop - i);
                    i = stop;
                }
                // Decoded only after the value has been cut out, so a "&quot;" inside it cannot
                // end it early.
                attribute.value = decode_html_references(raw);
            }
        }
        tag.attributes.push_back(std::move(attribute));
    }
    return tag;
}

std::string decode_html_references(std::string_view text) {
    // A replacement is never longer than its reference, so this reservation covers the whole
    // output.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const void* found = std::memchr(text.data() + i, '&', text.size() - i);
        if (found == nullptr) {
            out.append(text.data() + i, text.size() - i);
            break;
        }
        // For "a&lt;b" amp is 1 and end is 4, so the body is "lt" and reading resumes at 5. Output
        // is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
        const std::size_t amp = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        out.append(text.data() + i, amp - i);
        // Only a ';' close enough to end a known body matters, so the search
        // never runs further than that: '&&&&...' stays linear.
        const std::size_t window = std::min(kMaxReferenceBody + 1, text.size() - amp - 1);
        // The window is 0 when '&' is the last byte, and there is nothing to search.
        const void* semi = window == 0 ? nullptr : std::memchr(text.data() + amp + 1, ';', window);
        if (semi == nullptr) {
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(semi) - text.data());
        const std::string_view body = text.substr(amp + 1, end - amp - 1);
        if (!append_reference(out, body)) out.append(text.data() + amp, end - amp + 1);
        i = end + 1;
    }
    return out;
}

void append_visible_text(std::string& text, std::string_view fragment, bool line_break_first) {
    // Adjacent block tags give a single line break, because a text already ending in LF gets no
    // second one.
    if (line_break_first && !text.empty() && text.back() != '\n') text.push_back('\n');
    bool pending_space = false;
    std::size_t i = 0;
    // A space is written only once the whole whitespace run has been passed, and the last byte of
    // text decides whether it is needed. That byte is the only state carried from one call to the
    // next.
    const auto space_if_pending = [&] {
        if (pending_space && !text.empty() && text.back() != ' ' && text.back() != '\n') text.push_back(' ');
    };
    while (i < fragment.size()) {
        if (is_html_whitespace(fragment[i])) {
            pending_space = true;
            ++i;
            continue;
        }
        std::size_t stop = i + 1;
        while (stop < fragment.size() && !is_html_whitespace(fragment[stop])) ++stop;
        space_if_pending();
        text.append(fragment.data() + i, stop - i);
        pending_space = false;
        i = stop;
    }
    // Trailing whitespace must be written now, since the next call does not know of it. "Hi" plus
    // " you " gives "Hi you ", and a following " all" adds no second space. The part analysis
    // trims what is left at the end.
    space_if_pending();
}

// The comparison is exact, so the name must already be lower-cased, as parse_html_tag leaves it.
bool is_block_element(std::string_view name) {
    return std::find(kBlockElements.begin(), kBlockElements.end(), name) != kBlockElements.end();
}

bool is_void_element(std::string_view name) {
    return std::find(kVoidElements.begin(), kVoidElements.end(), name) != kVoidElements.end();
}

// The pointer refers into the given vector and is valid only while that vector is alive and
// unchanged. An attribute that is present but empty gives a non-null pointer.
const std::string* find_attribute_value(const std::vector<NameValue>& attributes, std::string_view name) {
    for (const NameValue& attribute : attributes)
        if (iequals(attribute.name, name)) return &attribute.value;
    return nullptr;
}

// Returns the same empty string for a missing attribute and an empty one; use find_attribute_value
// to tell them apart.
std::string find_attribute(const std::vector<NameValue>& attributes, std::string_view name) {
    const std::string* value = find_attribute_value(attributes, name);
    return value == nullptr ? std::string() : *value;
}

}  // namespace tarnwick
