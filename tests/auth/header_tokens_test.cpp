/*
 * Table tests for three text splitters: one cuts at semicolons, one at blanks, and one takes a
 * name=value piece apart. Each row goes straight to its function and the result is compared whole,
 * so the order of pieces and empty pieces count. The first two keep quoted strings and nested
 * comments in one piece; the last one strips the quotes and their escapes from the value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.h"

namespace tarnwick {
namespace {

using Pieces = std::vector<std::string>;

// Serves both splitter tables, which differ on empty input: the semicolon splitter gives one empty
// item, the blank splitter no token at all.
struct SplitCase {
    const char* input;
    Pieces expected;
};

TEST(SplitSemicolonItems, QuotesCommentsAndEmptyItems) {
    const SplitCase cases[] = {
        {"", {""}},
        {"a;", {"a", ""}},
        {" a ; ;b ", {"a", "", "b"}},
        {";", {"", ""}},
        {"a=\"x;y\"; b", {"a=\"x;y\"", "b"}},
        {"a=\"x\\\";y\"; b", {"a=\"x\\\";y\"", "b"}},
        {"a (b; (c;) d); e", {"a (b; (c;) d)", "e"}},
        {"a (b; c; d", {"a (b; c; d"}},
        {"a ) b; c", {"a ) b", "c"}},
        {"a\\;b", {"a\\", "b"}},
        {"(\"); x", {"(\")", "x"}},  // a quote inside a comment opens no string
        {"\"abc\\", {"\"abc\\"}},
        {"a\t;\r\n b", {"a", "b"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split_semicolon_items(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SplitWhitespaceTokens, BlanksSeparateOnlyAtTheTopLevel) {
    // CR and LF do not separate tokens here, so "a\r\nb" stays whole, although the semicolon
    // splitter trims both from its items.
    const SplitCase cases[] = {
        {"  ", {}},
        {"", {}},
        {"spf=pass (ip is 192.0.2.1) smtp.mailfrom=x", {"spf=pass", "(ip is 192.0.2.1)", "smtp.mailfrom=x"}},
        {"a(b c)d", {"a(b c)d"}},
        {"r=\"a b\\\" c\" d", {"r=\"a b\\\" c\"", "d"}},
        {"a\t\tb  c", {"a", "b", "c"}},
        {"a\r\nb", {"a\r\nb"}},
        {"x (a (b c) d) y", {"x", "(a (b c) d)", "y"}},
        {"(open comment never closed", {"(open comment never closed"}},
        {"a ) b", {"a", ")", "b"}},
        {"\"tail\\", {"\"tail\\"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split_whitespace_tokens(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SplitNameValue, FirstEqualsSignAndUnquotedValue) {
    // Only the name is lower-cased; the value keeps its case. Without an '=' the whole text
    // becomes the name and the value is empty.
    struct Case {
        const char* input;
        const char* name;
        const char* value;
    } const cases[] = {
        {" Reason = \"bad \\\"sig\\\" here\" ", "reason", "bad \"sig\" here"},
        {"a=b=c", "a", "b=c"},
        {"=x", "", "x"},
        {"NoValue", "novalue", ""},
        {"", "", ""},
        {"\"Q\"=V", "\"q\"", "V"},
        {"header.D=Example.ORG", "header.d", "Example.ORG"},
        {"(sender ok)", "(sender ok)", ""},
    };
    for (const Case& c : cases) {
        const NameValue pair = split_name_value(c.input);
        EXPECT_EQ(pair.name, c.name) << "input: " << c.input;
        EXPECT_EQ(pair.value, c.value) << "input: " << c.input;
    }
}

}  // namespace
}  // namespace tarnwick
