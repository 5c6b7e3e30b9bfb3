/*
 * Checks how a header value such as Content-Type is split into a lower-cased value and a list of
 * parameters. Tables of header texts go through expect_parses, which runs the whole parser and
 * compares the value and the parameters, order and duplicates included. The later tests call the
 * pieces directly: lookup by name, splitting at separators outside quotes, and taking the charset
 * off an extended value. Many rows hold malformed input, since the parser has to return a settled
 * result for that as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/message.h"

namespace tarnwick {
namespace {

// One row for expect_parses. The rows are filled by position, so the order of the fields matters;
// default_value is what the parser falls back on when the header gives no value.
struct Case {
    std::string header;
    std::string default_value;
    std::string value;
    std::vector<NameValue> parameters;
};

// Prints the header text with a failure, which is how the row is found in a table.
void expect_parses(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const StructuredHeaderValue parsed = parse_structured_value(c.header, c.default_value);
        EXPECT_EQ(parsed.value, c.value) << c.header;
        EXPECT_EQ(parsed.parameters, c.parameters) << c.header;
    }
}

TEST(StructuredHeaderValue, NewRecordIsTextPlain) {
    const StructuredHeaderValue fresh;
    EXPECT_EQ(fresh.value, "text/plain");
    EXPECT_TRUE(fresh.parameters.empty());
}

// The examples of RFC 2231 sections 3, 4 and 4.1.
TEST(ParseStructuredValue, Rfc2231Examples) {
    // The third example has no semicolons, so its whole folded text becomes the value, lower-cased
    // down to the escapes (%2A turns into %2a), and no parameter comes out. The fourth has them,
    // and its three pieces join into one title: two percent-decoded, the quoted one taken as it
    // is.
    expect_parses({
        {"message/external-body; access-type=URL;\r\n URL*0=\"ftp://\";\r\n"
         " URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
         "text/plain",
         "message/external-body",
         {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"}}},
        {"application/x-stuff;\r\n title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
         "text/plain",
         "application/x-stuff",
         {{"title", "This is ***fun***"}}},
        {"application/x-stuff\r\n title*0*=us-ascii'en'This%20is%20even%20more%20\r\n"
         " title*1*=%2A%2A%2Afun%2A%2A%2A%20\r\n title*2=\"isn't it!\"",
         "text/plain",
         "application/x-stuff\r\n title*0*=us-ascii'en'this%20is%20even%20more%20\r\n"
         " title*1*=%2a%2a%2afun%2a%2a%2a%20\r\n title*2=\"isn't it!\"",
         {}},
        {"application/x-stuff;\r\n title*0*=us-ascii'en'This%20is%20even%20more%20;\r\n"
         " title*1*=%2A%2A%2Afun%2A%2A%2A%20;\r\n title*2=\"isn't it!\"",
         "text/plain",
         "application/x-stuff",
         {{"title", "This is even more ***fun*** isn't it!"}}},
    });
}

TEST(ParseStructuredValue, ValueAndPlainParameters) {
    // The value is trimmed and lower-cased but keeps its quotes, and an empty one gives way to the
    // default, which is treated the same way. A piece without '=' or without a name is dropped,
    // while "name=" stays with an empty value. Quoted parameter values lose their quotes and
    // backslashes, so "x;y" keeps its semicolon, and an encoded word in a plain parameter is
    // decoded.
    expect_parses({
        {"text/plain; charset=\"UTF-8\"", "text/plain", "text/plain", {{"charset", "UTF-8"}}},
        {" TEXT/HTML ", "text/plain", "text/html", {}},
        {"\"text/plain\"", "text/plain", "\"text/plain\"", {}},
        {"", " Text/Plain ", "text/plain", {}},
        {"", "", "", {}},
        {"; charset=us-ascii", "text/plain", "text/plain", {{"charset", "us-ascii"}}},
        {"charset=utf-8", "text/plain", "charset=utf-8", {}},
        {"a; novalue; =x; name=", "", "a", {{"name", ""}}},
        {"a; name=\"x;y\"", "", "a", {{"name", "x;y"}}},
        {"a; name=x;y", "", "a", {{"name", "x"}}},
        {"a; NAME = \"q\\\"uo\\\\te\" ", "", "a", {{"name", "q\"uo\\te"}}},
        {"a;;; b=1;", "", "a", {{"b", "1"}}},
        {"a; name=\"=?utf-8?q?caf=C3=A9?=\"", "", "a", {{"name", "caf\xc3\xa9"}}},
        {"a; x=1; x=2", "", "a", {{"x", "1"}, {"x", "2"}}},
    });
}

TEST(ParseStructuredValue, ExtendedParameters) {
    // A trailing '*' marks a value as percent-encoded, with an optional charset before two
    // apostrophes: E9 in iso-8859-1 comes out as the UTF-8 bytes C3 A9. With one apostrophe there
    // is no charset, so a'%41 gives a'A. A star followed by something other than a number stays in
    // the name, and an encoded word in an extended value is left alone.
    expect_parses({
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt", "", "attachment", {{"filename", "\xe2\x82\xac rates.txt"}}},
        {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "", "attachment", {{"filename", "caf\xc3\xa9.txt"}}},
        {"attachment; filename*=%41%42", "", "attachment", {{"filename", "AB"}}},
        {"attachment; filename*=a'%41", "", "attachment", {{"filename", "a'A"}}},
        {"attachment; filename*=\"cp1252''%80\"", "", "attachment", {{"filename", "\xe2\x82\xac"}}},
        {"a; title*en=x", "", "a", {{"title*en", "x"}}},
        {"a; title*en*=x", "", "a", {{"title*en", "x"}}},
        {"a; x**=y", "", "a", {{"x*", "y"}}},
        {"a; x*1a=y", "", "a", {{"x*1a", "y"}}},
        {"a; x*=\"=?utf-8?q?a?=\"", "", "a", {{"x", "=?utf-8?q?a?="}}},
    });
}

TEST(ParseStructuredValue, Continuations) {
    // Pieces are joined by section number, not by arrival, so f*1* before f*0* still gives "BA". A
    // gap, a repeated number or a missing section 0 drops the parameter. Joined parameters come
    // after the others, sorted by name: z and a around b and c give b, c, a, z.
    expect_parses({
        {"attachment; filename*0=\"long\"; filename*1=\"name.txt\"", "", "attachment", {{"filename", "longname.txt"}}},
        {"a; f*1*=%41; f*0*=utf-8''%42", "", "a", {{"f", "BA"}}},
        {"a; x*0=a; x*2=c", "", "a", {}},
        {"a; x*0=a; x*0=b", "", "a", {}},
        {"a; x*1=b", "", "a", {}},
        {"a; x=plain; x*0=c1; x*1=c2", "", "a", {{"x", "plain"}, {"x", "c1c2"}}},
        {"a; z*0=1; b=2; a*0=3; c*=utf-8''4", "", "a", {{"b", "2"}, {"c", "4"}, {"a", "3"}, {"z", "1"}}},
        {"a; ab*0=2; a*0=1", "", "a", {{"a", "1"}, {"ab", "2"}}},
        {"a; x*00=a; x*001=b", "", "a", {{"x", "ab"}}},  // leading zeros
        // Only section 0 carries a charset; later pieces keep their text.
        {"a; x*0*=iso-8859-1''%E9; x*1*=utf-8''%E9; x*2=%E9", "", "a", {{"x", "\xc3\xa9utf-8''\xc3\xa9%E9"}}},
        {"a; x*0=us'en'%41", "", "a", {{"x", "us'en'%41"}}},
        {"a; x*0=\"=?utf-8?q?caf=C3=A9?=\"", "", "a", {{"x", "=?utf-8?q?caf=C3=A9?="}}},
        {"a; *0=v", "", "a", {{"", "v"}}},
        // 2^64 wraps to 0, so this piece counts as section 0.
        {"a; x*18446744073709551616=w", "", "a", {{"x", "w"}}},
    });
}

TEST(ParameterValue, LowerCasesTheNameButDoesNotTrimIt) {
    const StructuredHeaderValue parsed = parse_structured_value("text/plain; charset=UTF-8; x=1; x=2", "");
    EXPECT_EQ(parameter_value(parsed, "CHARSET"), "UTF-8");
    EXPECT_EQ(parameter_value(parsed, " charset"), "");
    EXPECT_EQ(parameter_value(parsed, "x"), "1");
    EXPECT_EQ(parameter_value(parsed, "missing"), "");
    // A record built by hand can hold a name in mixed case, which the parser would have lowered;
    // the lookup has to find it too.
    StructuredHeaderValue built;
    built.parameters.push_back({"Boundary", "b1"});
    EXPECT_EQ(parameter_value(built, "boundary"), "b1");
}

TEST(SplitUnquoted, QuotesAndEscapes) {
    // A backslash protects the next character inside quotes but not outside: d\;e is cut after the
    // backslash. Quotes and blanks stay in the pieces. One separator gives two pieces, so an empty
    // text gives one empty piece, and an unclosed quote runs to the end.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a;\"b;c\";d\\;e", {"a", "\"b;c\"", "d\\", "e"}},
        {"a;", {"a", ""}},
        {"", {""}},
        {";", {"", ""}},
        {" a ; b ", {" a ", " b "}},
        {"\"x\\\";y\";z", {"\"x\\\";y\"", "z"}},
        {"\"open;still", {"\"open;still"}},
        {"\"a\\", {"\"a\\"}},
        {"a\"b\"c;d", {"a\"b\"c", "d"}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(split_unquoted(text, ';'), pieces) << text;
    EXPECT_EQ(split_unquoted("a,b;c", ','), (std::vector<std::string>{"a", "b;c"}));
}

TEST(SplitRfc2231Value, CharsetLanguageAndValue) {
    struct C {
        std::string in, charset, value;
    };
    // The prefix counts when there are two apostrophes; later ones belong to the value, as in a'b.
    // With fewer, the whole text is the value and the charset is empty. Percent escapes are
    // decoded in both forms.
    const std::vector<C> cases = {
        {"utf-8'en'%41b", "utf-8", "Ab"},
        {"''x", "", "x"},
        {"us-ascii'en-us'a'b", "us-ascii", "a'b"},
        {"a'b", "", "a'b"},
        {"%41", "", "A"},
        {"", "", ""},
    };
    for (const C& c : cases) {
        const Rfc2231Value v = split_rfc2231_value(c.in);
        EXPECT_EQ(v.charset, c.charset) << c.in;
        EXPECT_EQ(v.value, c.value) << c.in;
    }
}

}  // namespace
}  // namespace tarnwick
