// Compiling --css selectors and matching recorded elements.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/detail/css_selectors.h"

namespace tarnwick {
namespace {

// Checks selector handling in two stages: tables of strings go through compile_css_selector, and
// the compiled result is then matched against hand-built elements with css_selector_matches. A
// compiled selector has one slot each for tag, id, class and attribute, and an element matches
// only when every filled slot agrees. Strings that cannot be compiled raise std::invalid_argument,
// whose exact message is compared. No HTML is parsed here, so the elements carry their names just
// as the tables spell them.
struct CompileCase {
    std::string selector;
    // An empty string means that the selector sets no condition of this kind.
    std::string tag, id, class_name, attribute_name;
    // Tells "[x]" from "[x=]": no value asks only for presence, while an empty value asks for an
    // attribute that is present and empty.
    std::optional<std::string> attribute_value;
};

// Each slot holds one entry and a later one replaces it, so "a.x.y" keeps only class y. Attribute
// name and value are separate slots: "[a=b][c]" ends with name c and value b. The first '=' splits
// a bracket, so "[A=B=C]" gives name a and value "B=C". Quotes are removed only as a matching
// pair; a single one stays part of the value.
TEST(CompileCssSelector, AcceptedForms) {
    const std::vector<CompileCase> cases = {
        {"DIV", "div", "", "", "", std::nullopt},
        {"#Main", "", "Main", "", "", std::nullopt},
        {"[HREF]", "", "", "", "href", std::nullopt},
        {"a.x.y", "a", "", "y", "", std::nullopt},
        {"#a#b", "", "b", "", "", std::nullopt},
        {"[a=b][c]", "", "", "", "c", "b"},
        {"[title='']", "", "", "", "title", ""},
        {"[title=\"\"]", "", "", "", "title", ""},
        {"[title=']", "", "", "", "title", "'"},
        {"[t='x\"]", "", "", "", "t", "'x\""},
        {"[lang|=en]", "", "", "", "lang|", "en"},
        {"[href^=x]", "", "", "", "href^", "x"},
        {"[A=B=C]", "", "", "", "a", "B=C"},
        {"[x=]", "", "", "", "x", ""},
        {"my-tag", "my-tag", "", "", "", std::nullopt},
        {"h1", "h1", "", "", "", std::nullopt},
        {"P#Id.Cls[Data-X=Val]", "p", "Id", "Cls", "data-x", "Val"},
        {"[\t]", "", "", "", "\t", std::nullopt},
    };
    for (const CompileCase& c : cases) {
        SCOPED_TRACE(c.selector);
        const CompiledCssSelector s = compile_css_selector(c.selector);
        // The text keeps the selector as the user wrote it, while tag and attribute name are
        // lower-cased: "DIV" has text "DIV" and tag "div". Id, class and attribute value keep
        // their case.
        EXPECT_EQ(s.text, c.selector);
        EXPECT_EQ(s.tag, c.tag);
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.class_name, c.class_name);
        EXPECT_EQ(s.attribute_name, c.attribute_name);
        EXPECT_EQ(s.attribute_value, c.attribute_value);
    }
}

// The check for combinator characters covers the whole string, brackets included, so "[href=a:b]"
// is refused for its colon. A space counts as such a character but a tab does not, which is why a
// lone tab gets the other message.
TEST(CompileCssSelector, RejectedFormsCarryTheirReason) {
    const std::string syntax =
        "Unsupported CSS selector syntax; M3 supports one simple selector without combinators or pseudo-classes: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "CSS selector cannot be empty"},
        {"div p", syntax + "div p"},
        {"a>b", syntax + "a>b"},
        {"a+b", syntax + "a+b"},
        {"a~b", syntax + "a~b"},
        {"a,b", syntax + "a,b"},
        {"a:hover", syntax + "a:hover"},
        {"[href=a:b]", syntax + "[href=a:b]"},
        {"[content=a b]", syntax + "[content=a b]"},
        {"[x", "Unclosed CSS attribute selector"},
        {"a[", "Unclosed CSS attribute selector"},
        {"#", "Invalid CSS selector: #"},
        {"a.", "Invalid CSS selector: a."},
        {"a.#b", "Invalid CSS selector: a.#b"},
        {"[]", "Empty CSS attribute selector"},
        {"[=x]", "Empty CSS attribute selector"},
        {"[x]y", "Unsupported CSS selector: [x]y"},
        {"*", "Unsupported CSS selector: *"},
        {"a]", "Unsupported CSS selector: a]"},
        {"=a", "Unsupported CSS selector: =a"},
        {"\t", "Unsupported CSS selector: \t"},
        {"a\xC3\xA9", "Unsupported CSS selector: a\xC3\xA9"},
    };
    for (const auto& [selector, message] : cases) {
        SCOPED_TRACE(selector);
        try {
            compile_css_selector(selector);
            // Leads to a failure without ending the loop, so one run shows every selector that was
            // wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

struct MatchCase {
    std::string selector;
    HtmlElement element;
    bool matches;
};

// The last three rows share one selector with four conditions. The first row meets them all, and
// the other two each break a single one, the tag and then the value's case. Class names are split
// at space, tab, LF, FF and CR but not at vertical tab. That row's literal is written in two
// pieces because the hex escape would otherwise take the following b as another digit.
TEST(CssSelectorMatches, EveryTestMustPass) {
    const std::vector<MatchCase> cases = {
        {"div", {"div", {}}, true},
        {"DIV", {"div", {}}, true},
        {"div", {"span", {}}, false},
        {"#Main", {"p", {{"id", "Main"}}}, true},
        {"#Main", {"p", {{"id", "main"}}}, false},
        {"#x", {"p", {}}, false},
        {"[HREF]", {"a", {{"href", ""}}}, true},
        {"[href]", {"a", {{"title", "t"}}}, false},
        {".b", {"p", {{"class", "a b"}}}, true},
        {".b", {"p", {{"class", "a\tb"}}}, true},
        {".b", {"p", {{"class", "a\nb\r"}}}, true},
        {".b", {"p", {{"class", "\fb"}}}, true},
        {".b", {"p", {{"class", "a\x0b" "b"}}}, false},
        {".b", {"p", {{"class", "ab"}}}, false},
        {".B", {"p", {{"class", "b"}}}, false},
        {".b", {"p", {}}, false},
        {".b", {"p", {{"class", "a"}, {"class", "b"}}}, false},  // only the first class attribute counts
        {"[href=y]", {"a", {{"href", "x"}, {"href", "y"}}}, false},
        {"[href=x]", {"a", {{"href", "x"}, {"href", "y"}}}, true},
        {"[title='']", {"a", {{"title", ""}}}, true},
        {"[title='']", {"a", {}}, false},
        {"[lang|=en]", {"p", {{"lang", "en"}}}, false},
        {"[lang|=en]", {"p", {{"lang|", "en"}}}, true},
        {"[a=b][c]", {"p", {{"c", "b"}}}, true},
        {"[a=b][c]", {"p", {{"a", "b"}, {"c", "x"}}}, false},
        {"a.x#y[href=z]", {"a", {{"href", "z"}, {"id", "y"}, {"class", "w x"}}}, true},
        {"a.x#y[href=z]", {"b", {{"href", "z"}, {"id", "y"}, {"class", "w x"}}}, false},
        {"a.x#y[href=z]", {"a", {{"href", "Z"}, {"id", "y"}, {"class", "w x"}}}, false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.selector);
        // Compiling lower-cases tag and attribute names, so "DIV" matches only because the
        // element's own tag is already in lower case.
        EXPECT_EQ(css_selector_matches(c.element, compile_css_selector(c.selector)), c.matches);
    }
}

}  // namespace
}  // namespace tarnwick
