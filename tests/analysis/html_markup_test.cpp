// Tag reading, character references, visible-text folding and the element sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/detail/html_markup.h"

namespace tarnwick {
namespace {

// Calls the low-level HTML helpers directly with plain strings, without a part or options.
// parse_html_tag splits up the inside of one tag, decode_html_references replaces character
// references, and the remaining functions classify element names and look up attributes. Only
// append_visible_text works on state that outlives a call: a buffer owned by the caller, whose
// last byte decides whether a space or line break is still needed.
struct TagCase {
    // The text between '<' and '>', without the brackets themselves.
    std::string inner;
    bool is_end;
    bool self_closing;
    std::string name;
    std::vector<NameValue> attributes;
};

// A slash counts as self-closing only outside a value: "br/" sets the flag, while "href=x/" keeps
// the slash in the value because an unquoted value runs to the next whitespace. It may also stand
// before further attributes, as in the row ending in "/ b". Bytes that cannot be part of a name
// end it and are skipped, so "p", two other bytes and "x=1" give tag p with attribute x. Doctype
// and processing instructions yield an empty name and no attributes.
TEST(ParseHtmlTag, ReadsNamesAttributesAndFlags) {
    const std::vector<TagCase> cases = {
        {" IMG  SRC = 'a b' ALT=x/ ", false, false, "img", {{"src", "a b"}, {"alt", "x/"}}},
        {"br/", false, true, "br", {}},
        {"/ p class=x", true, false, "p", {}},
        {"div data-role=main", false, false, "div", {{"data-role", "main"}}},
        {"a x='1'y='2'", false, false, "a", {{"x", "1"}, {"y", "2"}}},
        {"a =x", false, false, "a", {{"x", ""}}},
        {"a title='unterminated", false, false, "a", {{"title", "unterminated"}}},
        {"a href=x/", false, false, "a", {{"href", "x/"}}},
        {"a href=\"x > y\" / b", false, true, "a", {{"href", "x > y"}, {"b", ""}}},
        {"a b c=", false, false, "a", {{"b", ""}, {"c", ""}}},
        {"o:p xml:lang=en my_tag", false, false, "o:p", {{"xml:lang", "en"}, {"my_tag", ""}}},
        {"a t=&lt;&amp;&gt; u='&quot;'", false, false, "a", {{"t", "<&>"}, {"u", "\""}}},
        {"a h=1 H=2", false, false, "a", {{"h", "1"}, {"h", "2"}}},
        {"a\fb\x0b", false, false, "a", {{"b", ""}}},  // FF separates, VT is skipped as a non-name byte
        {"p\xc3\xa9x=1", false, false, "p", {{"x", "1"}}},
        {"", false, false, "", {}},
        {" \t\n", false, false, "", {}},
        {"!DOCTYPE html", false, false, "", {}},
        {"?xml version='1.0'", false, false, "", {}},
        {"/", true, false, "", {}},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.inner);
        const HtmlTag tag = parse_html_tag(c.inner);
        EXPECT_EQ(tag.is_end, c.is_end);
        EXPECT_EQ(tag.self_closing, c.self_closing);
        EXPECT_EQ(tag.name, c.name);
        // Compares order and duplicates too: "h=1 H=2" must keep both entries, lower-cased, so
        // that a lookup can take the first.
        EXPECT_EQ(tag.attributes, c.attributes);
    }
}

// A reference needs its closing ';' and the exact lower-case name, so "&lt" and "&AMP;" stay as
// written. Numbers fall into three groups: valid ones become UTF-8, those that can be read but are
// not allowed vanish, and those that cannot be read are copied unchanged. Bytes outside references
// pass through untouched.
TEST(DecodeHtmlReferences, NamedNumericAndUnknown) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a &amp;&lt;b&gt;", "a &<b>"},
        {"&apos;d&#39;", "'d'"},
        {"e&nbsp;f", "e f"},
        {"&quot;", "\""},
        {"&#65;&#x42;&#X43;&#x1F600;", "ABC\xF0\x9F\x98\x80"},
        {"&#0;", std::string(1, '\0')},
        {"&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;&#x10000;&#x10FFFF;",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"a&#xD800;b&#xDFFF;c&#55296;d", "abcd"},  // surrogates vanish
        {"&#xD7FF;&#xE000;", "\xED\x9F\xBF\xEE\x80\x80"},
        {"x&#x110000;y&#1114112;z", "xyz"},  // above U+10FFFF vanishes
        {"&#4294967295;", ""},               // fits 32 bits, out of range: vanishes
        {"&#4294967296;", "&#4294967296;"},  // does not fit: stays
        {"&#x100000000;", "&#x100000000;"},
        {"&#-1;&#+1;&# 1;&#1a;&#xg;", "&#-1;&#+1;&# 1;&#1a;&#xg;"},
        {"&AMP;&copy;&;&#;&#x;", "&AMP;&copy;&;&#;&#x;"},
        {"&", "&"},
        {"a&", "a&"},
        {"& b", "& b"},
        {"&lt&gt;", "&lt&gt;"},
        {"&&amp;", "&&amp;"},  // the first '&' takes "&amp" as its unknown body
        // body of 15 bytes is the longest accepted; the '&' alone is copied
        // when the ';' is 17 bytes away and the rest is scanned normally
        {"&#00000000000065;", "A"},
        {"&#000000000000065;", "&#000000000000065;"},
        {"&aaaaaaaaaaaaaaaa;&lt;", "&aaaaaaaaaaaaaaaa;<"},
        {"&aaaaaaaaaaaaaaa&lt;", "&aaaaaaaaaaaaaaa<"},
        {"caf\xC3\xA9 &amp; cr\xC3\xA8me", "caf\xC3\xA9 & cr\xC3\xA8me"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(decode_html_references(input), expected);
    }
}

TEST(DecodeHtmlReferences, LongRunsOfAmpersandsStayAsWritten) {
    // About a million '&' without a ';'. Looking for one to the end of the input from each of them
    // would take about half a million million steps, so the search has to stop after a short
    // stretch.
    const std::string input(1 << 20, '&');
    EXPECT_EQ(decode_html_references(input), input);
    // an '&' within reach of a ';' swallows what follows as an unknown body
    std::string mixed;
    for (int i = 0; i < 10000; ++i) mixed += std::string(20, '&') + "&amp;";
    EXPECT_EQ(decode_html_references(mixed), mixed);
    EXPECT_EQ(decode_html_references(std::string(20, '&') + "x&amp;"), std::string(20, '&') + "x&amp;");
    // The opposite order: with no '&' shortly before it, the reference is decoded, and the run
    // after it is copied as it stands.
    EXPECT_EQ(decode_html_references("x&amp;" + std::string(20, '&')), "x&" + std::string(20, '&'));
}

// The calls build on one another, so each expected string also depends on all the calls before it.
TEST(AppendVisibleText, FoldsWhitespaceAndBreaksLines) {
    std::string text;
    // Leading whitespace is dropped because the buffer is empty. The trailing run is kept as one
    // space, since more text may follow.
    append_visible_text(text, "  a \n\t b  ", false);
    EXPECT_EQ(text, "a b ");
    // The buffer already ends in a space, so the one at the start of " c" adds nothing.
    append_visible_text(text, " c", false);
    EXPECT_EQ(text, "a b c");
    append_visible_text(text, "d", false);
    EXPECT_EQ(text, "a b cd");
    append_visible_text(text, "\f\r", false);
    EXPECT_EQ(text, "a b cd ");
    // A line break goes after the trailing space and does not replace it, so lines may end in a
    // space at this stage.
    append_visible_text(text, "", true);
    EXPECT_EQ(text, "a b cd \n");
    // The buffer already ends in a line break, so a second one is not added. This is how adjacent
    // block tags give a single new line.
    append_visible_text(text, "", true);
    EXPECT_EQ(text, "a b cd \n");
    append_visible_text(text, "  e", false);
    EXPECT_EQ(text, "a b cd \ne");
    append_visible_text(text, "\x0b", true);  // vertical tab is an ordinary byte
    EXPECT_EQ(text, "a b cd \ne\n\x0b");

    std::string empty;
    // An empty buffer gets no line break, so the text cannot begin with a blank line. The same
    // holds below when the break comes together with "x ".
    append_visible_text(empty, "", true);
    EXPECT_EQ(empty, "");
    append_visible_text(empty, "   ", false);
    EXPECT_EQ(empty, "");
    append_visible_text(empty, "x ", true);
    EXPECT_EQ(empty, "x ");
    append_visible_text(empty, "", true);
    EXPECT_EQ(empty, "x \n");
}

// Names are compared exactly, so "P" and "IMG" are not found; callers have to pass lower-case
// names, as parse_html_tag returns them. The sets overlap: "br" and "hr" are in both.
TEST(ElementSets, BlockAndVoidNames) {
    for (const char* name : {"address", "article", "aside", "blockquote", "br", "div", "dl", "dt", "dd",
                             "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5",
                             "h6", "header", "hr", "li", "main", "p", "pre", "section", "table", "tr", "ul", "ol"})
        EXPECT_TRUE(is_block_element(name)) << name;
    for (const char* name : {"td", "span", "a", "P", "", "body", "html", "th", "img", "h7", "divx"})
        EXPECT_FALSE(is_block_element(name)) << name;
    for (const char* name : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                             "source", "track", "wbr"})
        EXPECT_TRUE(is_void_element(name)) << name;
    for (const char* name : {"p", "div", "a", "IMG", "script", "b", ""}) EXPECT_FALSE(is_void_element(name)) << name;
}

// The first of two equal names wins, so "HREF" gives "first". find_attribute returns an empty
// string both for an empty and for an absent attribute. Where that difference matters,
// find_attribute_value must be used, which gives a null pointer only for the absent one.
TEST(FindAttribute, FirstMatchIgnoringCase) {
    const std::vector<NameValue> attributes = {{"href", "first"}, {"title", ""}, {"href", "second"}};
    EXPECT_EQ(find_attribute(attributes, "HREF"), "first");
    EXPECT_EQ(find_attribute(attributes, "title"), "");
    EXPECT_EQ(find_attribute(attributes, "alt"), "");
    EXPECT_NE(find_attribute_value(attributes, "Title"), nullptr);
    EXPECT_EQ(find_attribute_value(attributes, "alt"), nullptr);
}

}  // namespace
}  // namespace tarnwick
