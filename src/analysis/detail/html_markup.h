// Byte-level HTML reading shared by the HTML part analysis and the CSS
// selector matcher: one tag's inner text, character references, visible-text
// folding and the element sets. ASCII rules only; nothing here fails on input.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace tarnwick {

// Markup whitespace is TAB LF FF CR SP; vertical tab is not.
inline constexpr std::array<bool, 256> kHtmlWhitespace = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) table[c] = true;
    return table;
}();

inline bool is_html_whitespace(char c) { return kHtmlWhitespace[static_cast<unsigned char>(c)]; }

struct HtmlTag {
    bool is_end = false;
    bool self_closing = false;
    std::string name;                  // lower-cased; empty when there is no usable tag
    std::vector<NameValue> attributes;  // names lower-cased, values decoded, order kept
};

// One recorded start tag, as the selector matcher sees it. Its text is not
// kept here: the part analysis derives it afterwards for the few elements
// that need it.
struct HtmlElement {
    std::string tag;
    std::vector<NameValue> attributes;
};

// `inner` is the bytes between '<' and '>'.
HtmlTag parse_html_tag(std::string_view inner);

// Replaces the recognised references (&amp; &lt; &gt; &quot; &apos; &nbsp;
// and decimal or hex numbers) by their UTF-8 bytes; everything else stays.
std::string decode_html_references(std::string_view text);

// Appends `fragment` with every whitespace run folded to one space (never at
// the start of the text or after SP or LF); `line_break_first` first ends a
// non-empty line.
void append_visible_text(std::string& text, std::string_view fragment, bool line_break_first);

bool is_block_element(std::string_view name);
bool is_void_element(std::string_view name);

// Value of the first attribute named `name` (ASCII case-insensitive); empty
// when there is none.
std::string find_attribute(const std::vector<NameValue>& attributes, std::string_view name);
// The same lookup without the copy: null when there is none.
const std::string* find_attribute_value(const std::vector<NameValue>& attributes, std::string_view name);

}  // namespace tarnwick
