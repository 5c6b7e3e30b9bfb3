// The analysis of one text/html part: visible text, element texts, links,
// images, selector matches, limits and their warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/detail/html_analysis.h"

namespace tarnwick {
namespace {

// Runs analyze_html_part on single parts built by hand, without parsing a message or going through
// the driver. The analyze helper compiles the selectors and passes them beside the options, and
// the tests compare the text, links, images, matches and warnings that come back. One option,
// max_html_bytes, is used several ways: it cuts the input, bounds the link texts in total and
// bounds the match texts in total. Warnings are compared as whole lists, so both their order and
// their number count.
constexpr const char* kBytesWarning = "HTML input was truncated at the configured byte limit";
constexpr const char* kUnterminated = "Unterminated HTML tag at end of part";
constexpr const char* kElementWarning = "HTML element limit reached";
// Shared by link texts and match texts, and expected at most once per part even if both were cut.
constexpr const char* kElementTextWarning = "HTML element text exceeds configured limit; later element texts were cut";

// Leaves the limits at their defaults, so a test can take this and lower just the limit it is
// about.
AnalysisOptions all_on() {
    AnalysisOptions options;
    options.html_text = true;
    options.html_inventory = true;
    return options;
}

// Selectors come in as their own argument and options.css stays empty, so the compiled list alone
// decides what is matched. A selector that does not compile throws out of this helper and fails
// the calling test.
HtmlPartResult analyze(const std::string& html, const AnalysisOptions& options = all_on(),
                       const std::vector<std::string>& selectors = {}) {
    MimePart part("1.2");
    part.content_type.value = "text/html";
    part.text = html;
    std::vector<CompiledCssSelector> compiled;
    // Keeps the caller's order, which also sets the order of the matches reported for one element.
    for (const std::string& s : selectors) compiled.push_back(compile_css_selector(s));
    return analyze_html_part(part, options, compiled);
}

// Element texts as the selector "*"-like match of every tag would show them.
std::vector<std::string> texts_of(const std::string& html, const std::string& selector) {
    // Gives one text per matching element, in the order of the start tags: an outer element comes
    // before the ones inside it.
    std::vector<std::string> texts;
    for (const CssMatch& match : analyze(html, all_on(), {selector}).selector_matches) texts.push_back(match.text);
    return texts;
}

// Tags are still read inside a script. In "if (a<b) x=1;</script>" the "<b" opens a tag that runs
// to the next '>', which swallows the end tag, so the script stays open and the rest is hidden. In
// the same way a </p> inside a script still breaks the line. "<!-->" does not close itself: the
// comment lasts until the next "-->" and hides the c.
TEST(HtmlPartText, VisibleTextCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
        {"Click <a href='x' title='T'>here</a> now", "Click here now"},
        {"<script>var a = 1;</script>Text", "Text"},
        {"<style>p {}</style>Text", "Text"},
        {"<SCRIPT>x</STYLE>y", "y"},  // either name closes either
        {"<script><script>a</script>b</script>c", "c"},
        {"</script>a", "a"},  // an unmatched end tag leaves the depth at 0
        {"<script>if (a<b) x=1;</script>hidden", ""},
        {"<!-- hidden -->Shown", "Shown"},
        {"Shown<!-- never closed", "Shown"},
        {"a<!---->b<!-->c-->d", "abd"},
        {"<b>bold <i>both</b> after</i>", "bold both after"},
        {"<div/>text", "text"},
        {"a<br>b</br>c", "a\nb\nc"},
        {"Hello<script>x</p>y</script>World", "Hello\nWorld"},
        {"<!DOCTYPE html><?xml x?><![CDATA[z]]><></>t", "t"},
        {"  <p>  a &amp;&nbsp; b  </p>  ", "a & b"},
        {"<div>x</div>\n<div>y</div>\n", "x\ny"},
        {"<td>a</td><td>b</td>", "ab"},
        {"<a title=\"x>y\">q</a>", "q"},
        {"x<br/><br/><hr>y", "x\ny"},
        {"", ""},
    };
    for (const auto& [html, text] : cases) {
        SCOPED_TRACE(html);
        const HtmlPartResult result = analyze(html);
        EXPECT_EQ(result.text, text);
        EXPECT_EQ(result.part_id, "1.2");
        EXPECT_FALSE(result.truncated);
        // Holds for the comment that is never closed too: it hides the rest without a warning,
        // unlike a tag left open.
        EXPECT_TRUE(result.warnings.empty());
    }
}

// Element texts are gathered separately from the part's text. They get no line breaks, and each is
// trimmed at its own ends.
TEST(HtmlPartText, ElementTexts) {
    EXPECT_EQ(texts_of("<p>Hello</p><p>World</p>", "p"), (std::vector<std::string>{"Hello", "World"}));
    EXPECT_EQ(texts_of("<b>bold <i>both</b> after</i>", "b"), (std::vector<std::string>{"bold both"}));
    // The </b> closes the i opened inside it as well, so " after" belongs to neither element,
    // although the part's text does show it.
    EXPECT_EQ(texts_of("<b>bold <i>both</b> after</i>", "i"), (std::vector<std::string>{"both"}));
    // Text counts for every element open around it: x goes to both divs and y only to the outer
    // one.
    EXPECT_EQ(texts_of("<div><div>x</div>y</div>", "div"), (std::vector<std::string>{"xy", "x"}));
    // A self-closed element is finished at once, so the text after it is not its own.
    EXPECT_EQ(texts_of("<div/>text<br>", "div"), (std::vector<std::string>{""}));
    EXPECT_EQ(texts_of("<script>var a;</script>", "script"), (std::vector<std::string>{""}));
    // runs are folded as the element sees them, whatever came before it
    EXPECT_EQ(texts_of("a <p> b </p>", "p"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(texts_of("a<p> b</p>", "p"), (std::vector<std::string>{"b"}));
    // References are decoded before whitespace is folded, so the no-break space is trimmed at the
    // start and the line feed becomes the space in "d e". The paragraph holding only a space
    // yields an empty string.
    EXPECT_EQ(texts_of("a<p>b </p>c<p> </p><p>&nbsp;d&#10;e </p>", "p"),
              (std::vector<std::string>{"b", "", "d e"}));
    EXPECT_EQ(texts_of("<p>x<b> y</b> </p>z", "p"), (std::vector<std::string>{"x y"}));
    EXPECT_EQ(texts_of("<p>x<b> y</b> </p>z", "b"), (std::vector<std::string>{"y"}));
    EXPECT_EQ(texts_of("<p>x<br>y<p>z", "p"), (std::vector<std::string>{"xyz", "z"}));  // no repair: nothing closes
    EXPECT_EQ(texts_of("<p>a<script>b</script>c</p>", "p"), (std::vector<std::string>{"ac"}));
}

// The attribute decides, not the tag: an element with a non-empty href is a link, one with a
// non-empty src is an image here. The upper-case IMG has both and appears in both lists, while the
// empty href and the empty src are left out. Targets are decoded, so "m&amp;n" becomes "m&n".
TEST(HtmlPartInventory, LinksAndImages) {
    const HtmlPartResult result = analyze(
        "Click <a href='x' title='T'>here</a> now <img src=a.png alt='A'><img src=''>"
        "<link href='s.css'><a href=''>x</a><IMG SRC=y HREF=z><area href=\"m&amp;n\">");
    ASSERT_EQ(result.links.size(), 4u);
    // Flattens the fields into one list, so a mismatch prints them together. It is used for links
    // and images alike.
    const auto link = [](const HtmlLink& l) {
        return std::vector<std::string>{l.tag, l.attribute, l.target, l.text, l.alternate_text};
    };
    EXPECT_EQ(link(result.links[0]), (std::vector<std::string>{"a", "href", "x", "here", "T"}));
    EXPECT_EQ(link(result.links[1]), (std::vector<std::string>{"link", "href", "s.css", "", ""}));
    EXPECT_EQ(link(result.links[2]), (std::vector<std::string>{"img", "href", "z", "", ""}));
    EXPECT_EQ(link(result.links[3]), (std::vector<std::string>{"area", "href", "m&n", "", ""}));
    ASSERT_EQ(result.images.size(), 2u);
    EXPECT_EQ(link(result.images[0]), (std::vector<std::string>{"img", "src", "a.png", "", "A"}));
    EXPECT_EQ(link(result.images[1]), (std::vector<std::string>{"img", "src", "y", "", ""}));

    AnalysisOptions no_inventory;
    no_inventory.html_text = true;
    const HtmlPartResult plain = analyze("<a href=x>y</a><img src=z>", no_inventory);
    EXPECT_TRUE(plain.links.empty());
    EXPECT_TRUE(plain.images.empty());
    EXPECT_EQ(plain.text, "y");

    AnalysisOptions inventory_only;
    inventory_only.html_inventory = true;
    const HtmlPartResult links = analyze("<p><a href=x>y z</a></p>", inventory_only);
    // The part's text is off, yet the link still has its own text: gathering it does not depend on
    // html_text.
    EXPECT_EQ(links.text, "");
    ASSERT_EQ(links.links.size(), 1u);
    EXPECT_EQ(links.links[0].text, "y z");
}

// Goes through the elements in document order and, for each, through the selectors in the order
// given. The div meets the first three and the paragraph only ".b", which makes 3 + 1 = 4; "span"
// finds nothing. Both HTML switches are off, so text and links stay empty.
TEST(HtmlPartSelectors, MatchesInElementThenSelectorOrder) {
    AnalysisOptions options;
    const HtmlPartResult result =
        analyze("<div class='a b' id=m>one</div><p class=b>two</p>", options, {".b", "div", "#m", "span"});
    ASSERT_EQ(result.selector_matches.size(), 4u);
    EXPECT_EQ(result.selector_matches[0].selector, ".b");
    EXPECT_EQ(result.selector_matches[0].tag, "div");
    EXPECT_EQ(result.selector_matches[0].text, "one");
    // The match carries all attributes of the element in source order, not just the one that was
    // tested.
    EXPECT_EQ(result.selector_matches[0].attributes, (std::vector<NameValue>{{"class", "a b"}, {"id", "m"}}));
    EXPECT_EQ(result.selector_matches[1].selector, "div");
    EXPECT_EQ(result.selector_matches[2].selector, "#m");
    EXPECT_EQ(result.selector_matches[3].selector, ".b");
    EXPECT_EQ(result.selector_matches[3].tag, "p");
    EXPECT_EQ(result.selector_matches[3].text, "two");
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.links.empty());
}

TEST(HtmlPartLimits, ByteLimitElementLimitAndUnterminatedTags) {
    AnalysisOptions options = all_on();
    options.max_html_elements = 2;
    // The start tag of the third paragraph goes over the limit of 2 and ends the scan there, so
    // "c" is lost and the text before it is kept.
    HtmlPartResult result = analyze("<p>a</p><p>b</p><p>c</p>", options);
    EXPECT_EQ(result.text, "a\nb");
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kElementWarning}));

    // Zero means that no element is allowed, not that there is no limit. Text ahead of the first
    // start tag still counts.
    options.max_html_elements = 0;
    result = analyze("before<p>x", options);
    EXPECT_EQ(result.text, "before");
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kElementWarning}));
    // End tags do not use up the element limit, so even a limit of 0 is not reached here.
    result = analyze("only text </p> and end tags", options);
    EXPECT_FALSE(result.truncated);

    options = all_on();
    // The '<' starts a tag with no '>' after it, so the rest is dropped with a warning. This does
    // not set truncated, which reports limits only.
    result = analyze("a < b");
    EXPECT_EQ(result.text, "a");
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kUnterminated}));
    // In the first string the '>' lies inside an open quote and therefore does not end the tag.
    for (const char* html : {"x<a href='>", "x<a title=\"y\"", "x<"}) {
        result = analyze(html);
        EXPECT_EQ(result.text, "x") << html;
        EXPECT_EQ(result.warnings, (std::vector<std::string>{kUnterminated})) << html;
    }

    options.max_html_bytes = 8;
    result = analyze("<p>abcde</p>", options);  // 12 bytes: the scan sees "<p>abcde"
    EXPECT_EQ(result.text, "abcde");
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kBytesWarning}));
    // Exactly 8 bytes, so the limit is met but not passed.
    result = analyze("<p>abcde", options);
    EXPECT_FALSE(result.truncated);
    // The first 8 bytes are "ab<p x=1", which leaves the tag open. Both warnings appear, with the
    // cut of the input first.
    result = analyze("ab<p x=1>c", options);  // cut inside the tag
    EXPECT_EQ(result.text, "ab");
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kBytesWarning, kUnterminated}));

    // Zero admits no input at all. One byte is already too much, while an empty part loses nothing
    // and is not marked.
    options.max_html_bytes = 0;
    result = analyze("x", options);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.truncated);
    result = analyze("", options);
    EXPECT_FALSE(result.truncated);
}

TEST(HtmlPartLimits, ElementTextKeptIsBoundedInTotal) {
    // Every link holds the same long text; together they keep at most
    // max_html_bytes bytes and the rest is cut.
    std::string html;
    // The links are not closed, so all 1000 are open when the text comes. The tags take 1000 * 10
    // bytes and the text 5000, 15,000 in all, which is well below the limit set next; only the
    // element texts can exceed it.
    for (int i = 0; i < 1000; ++i) html += "<a href=x>";
    html += std::string(5000, 'y');
    AnalysisOptions options = all_on();
    options.max_html_bytes = 100000;
    const HtmlPartResult result = analyze(html, options);
    ASSERT_EQ(result.links.size(), 1000u);
    std::uint64_t kept = 0;
    for (const HtmlLink& link : result.links) kept += link.text.size();
    EXPECT_EQ(kept, 100000u);  // exactly the allowance
    EXPECT_EQ(result.links[0].text, std::string(5000, 'y'));
    // 100,000 / 5000 = 20 whole copies, for links 0 to 19. Link 20 finds nothing left.
    EXPECT_EQ(result.links[19].text, std::string(5000, 'y'));
    EXPECT_EQ(result.links[20].text, "");
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kElementTextWarning}));
    // The part's own text is not charged to this allowance and stays whole.
    EXPECT_EQ(result.text, std::string(5000, 'y'));

    // Ordinary nesting stays whole.
    const HtmlPartResult nested = analyze("<a href=1><b href=2>click here</b></a>");
    ASSERT_EQ(nested.links.size(), 2u);
    EXPECT_EQ(nested.links[0].text, "click here");
    EXPECT_EQ(nested.links[1].text, "click here");
    EXPECT_FALSE(nested.truncated);
}

TEST(HtmlPartLimits, CutElementTextsSayOnceAndLinksKeepTheirOwnAllowance) {
    // One run of analyze with its expected outcome. The limit must also leave room for the input
    // itself, or the bytes warning is added to the list.
    struct Case {
        std::string html;
        std::uint64_t max_bytes;
        bool inventory;
        std::vector<std::string> selectors;
        std::vector<std::string> link_texts;
        std::vector<std::string> match_texts;
        bool truncated;
        std::vector<std::string> warnings;
    };
    const std::string y25(25, 'y');
    const std::string four_links = "<a href=1><a href=2><a href=3><a href=4>" + y25;  // 65 bytes
    // In the first row the input is 4 * 3 + 10 = 22 bytes and just fits. The four elements want 10
    // bytes each, so the limit of 22 gives 10, 10, 2 and 0. In the third row the matches get 10 +
    // 10 + 6 = 26, while the link draws its 10 from a separate 26. The four links share 65 as 25 +
    // 25 + 15 + 0. In the last row 8 + 8 = 16 uses up the allowance without a cut.
    const std::vector<Case> cases = {
        {"<b><b><b><b>abcdefghij", 22, false, {"b"}, {},
         {"abcdefghij", "abcdefghij", "ab", ""}, true, {kElementTextWarning}},
        // the same cut behind a cut input gives both warnings, the input's first
        {"<b><b><b><b>abcdefghijXYZ", 22, false, {"b"}, {},
         {"abcdefghij", "abcdefghij", "ab", ""}, true, {kBytesWarning, kElementTextWarning}},
        // matches that fill their allowance leave the link text whole
        {"<b><b><a href=1>abcdefghij", 26, true, {"b", "a"}, {"abcdefghij"},
         {"abcdefghij", "abcdefghij", "abcdef"}, true, {kElementTextWarning}},
        {"<b><b><a href=1>abcdefghij", 26, true, {}, {"abcdefghij"}, {}, false, {}},
        // link texts cut twice, alone and together with match texts cut: one warning
        {four_links, 65, true, {}, {y25, y25, std::string(15, 'y'), ""}, {}, true, {kElementTextWarning}},
        {four_links, 65, true, {"a"}, {y25, y25, std::string(15, 'y'), ""},
         {y25, y25, std::string(15, 'y'), ""}, true, {kElementTextWarning}},
        // texts that fill the allowance exactly are whole
        {"<b><b>abcdefgh", 16, true, {"b"}, {}, {"abcdefgh", "abcdefgh"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html + " max " + std::to_string(c.max_bytes));
        AnalysisOptions options;
        // html_text stays off in every case, so the cuts seen here concern element texts alone.
        options.html_inventory = c.inventory;
        options.max_html_bytes = c.max_bytes;
        const HtmlPartResult result = analyze(c.html, options, c.selectors);
        std::vector<std::string> links;
        for (const HtmlLink& link : result.links) links.push_back(link.text);
        std::vector<std::string> matches;
        for (const CssMatch& match : result.selector_matches) matches.push_back(match.text);
        EXPECT_EQ(links, c.link_texts);
        EXPECT_EQ(matches, c.match_texts);
        EXPECT_EQ(result.truncated, c.truncated);
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

// No assertion measures time. If every text run or unmatched end tag walked the open elements,
// this input would need about 100,000 * 100,000 steps, and the test would show it by how long it
// takes.
TEST(HtmlPartLimits, DeepNestingStaysLinear) {
    // 100,000 open elements, then many text runs and unmatched end tags: each
    // costs the same as on a flat document.
    std::string html;
    for (int i = 0; i < 100000; ++i) html += "<b>";
    for (int i = 0; i < 100000; ++i) html += "text </i>";
    // Closes only the innermost element; the others are still open when the input ends and must
    // get their texts all the same.
    html += "</b>";
    const HtmlPartResult result = analyze(html, all_on(), {"b"});
    EXPECT_EQ(result.selector_matches.size(), 100000u);
    EXPECT_TRUE(result.truncated);  // 100,000 copies of ~500 KB do not fit
    // 100,000 runs of "text " make 500,000 bytes, less the trailing space that is trimmed.
    EXPECT_EQ(result.selector_matches[0].text.size(), 499999u);
    // This element is the first to close but the last to open. Its empty text shows that the
    // allowance is given out in document order, not in the order of closing.
    EXPECT_EQ(result.selector_matches[99999].text, "");
}

}  // namespace
}  // namespace tarnwick
