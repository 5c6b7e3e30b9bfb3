// The --regex pattern language: what each pattern compiles to, and the exact
// refusal for each construct outside it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "analysis/analysis.h"

namespace tarnwick {
namespace {

// A space is escaped like a control byte because describe() uses spaces as separators. The two hex
// digits come from the high and low half of the byte, so 0x0A becomes \x0a and 0xFF becomes \xff.
std::string byte_text(unsigned byte) {
    if (byte > 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
    static const char* digits = "0123456789abcdef";
    return std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
}

// "^ 'a' . [a-c x]* [^x]? $": anchors bare, literals quoted, class members
// and ranges apart.
std::string describe(const CompiledRegex& regex) {
    std::string out;
    // The separator goes in front of a token unless the output is still empty, so the result has
    // no leading or trailing space to allow for in the expected strings.
    auto token = [&out](const std::string& text) {
        if (!out.empty()) out += ' ';
        out += text;
    };
    if (regex.anchored_start) token("^");
    for (const RegexNode& node : regex.nodes) {
        std::string text;
        switch (node.kind) {
        case RegexNodeKind::literal:
            text = "'" + byte_text(node.literal) + "'";
            // Fields that do not belong to the node kind must stay at their defaults. These checks
            // report a failure without ending the call, so the description is still built and
            // compared.
            EXPECT_FALSE(node.negated);
            for (std::uint8_t flag : node.byte_class) EXPECT_EQ(flag, 0);
            break;
        case RegexNodeKind::any:
            text = ".";
            EXPECT_EQ(node.literal, 0);
            break;
        case RegexNodeKind::byte_class:
            EXPECT_EQ(node.literal, 0);
            // The class bytes are shown as stored and the negation stays a separate flag, so [^\n]
            // prints as [^\x0a] and not as the other 255 bytes.
            text = node.negated ? "[^" : "[";
            // Each pass finds one run of neighbouring bytes and jumps past it. For [{}()|] the set
            // bytes are 0x28-0x29 and 0x7B-0x7D, which print as (-) and {-}; the order in which
            // the pattern listed them is lost.
            for (unsigned b = 0; b < 256;) {
                if (!node.byte_class[b]) {
                    ++b;
                    continue;
                }
                unsigned e = b;
                while (e + 1 < 256 && node.byte_class[e + 1]) ++e;
                if (text.back() != '[' && text.back() != '^') text += ' ';
                text += byte_text(b);
                if (e > b) text += "-" + byte_text(e);
                b = e + 1;
            }
            text += "]";
            break;
        }
        // A plus has no repeat kind of its own. The compiler turns x+ into a required x followed
        // by x*, which is why it shows up as two tokens.
        if (node.repeat == RegexRepeat::optional) text += "?";
        if (node.repeat == RegexRepeat::zero_or_more) text += "*";
        token(text);
    }
    if (regex.anchored_end) token("$");
    return out;
}

// One row of the table. Putting results and refusals in one column works because describe() cannot
// produce text that starts with an exclamation mark.
struct CompileCase {
    std::string pattern;
    bool ignore_case;
    std::string expected;  // describe() of the result, or "!" + the error text
};

TEST(BoundedRegexCompiler, PatternsAndRefusals) {
    const std::string unsupported =
        "!Unsupported bounded-regex syntax; grouping, alternation, and counted repetition are not available in M3";
    // The rows fix how position changes meaning: ^ anchors only as the first byte and an unescaped
    // $ only as the last, and a quantifier with no atom left to apply to is a literal, as in a**
    // or ^*. Ignoring case folds the ends of a range before the range is filled. [A-z] therefore
    // becomes a-z without the punctuation between Z and a, and [Z-a] becomes z-a, which is refused
    // as descending.
    const CompileCase cases[] = {
        {"^", false, "^"},
        {"$", false, "$"},
        {"^$", false, "^ $"},
        {"a$b", false, "'a' '$' 'b'"},
        {"a$$", false, "'a' '$' $"},
        {"a\\$", false, "'a' '$'"},
        {"^^a", false, "^ '^' 'a'"},
        {"$a", false, "'$' 'a'"},
        {"a.b", false, "'a' . 'b'"},
        {"x+", false, "'x' 'x'*"},
        {"[ab]+c?", false, "[a-b] [a-b]* 'c'?"},
        {"*a", false, "'*' 'a'"},
        {"^*", false, "^ '*'"},
        {"a**", false, "'a'* '*'"},
        {"a+?", false, "'a' 'a'* '?'"},
        {"a?*", false, "'a'? '*'"},
        {"]-", false, "']' '-'"},
        {"\\x41", false, "'A'"},
        {"\\x41", true, "'a'"},
        {"\\xfF\\x00", false, "'\\xff' '\\x00'"},
        {"\\n\\r\\t\\d\\0\\.\\\\\\(", false, "'\\x0a' '\\x0d' '\\x09' 'd' '0' '.' '\\' '('"},
        {"AbZ", true, "'a' 'b' 'z'"},
        {"AbZ", false, "'A' 'b' 'Z'"},
        {"\xc3\x84", true, "'\\xc3' '\\x84'"},
        {"[\\]]", false, "[]]"},
        {"[a\\-z]", false, "[- a z]"},
        {"[-a]", false, "[- a]"},
        {"[a-]", false, "[- a]"},
        {"[a-\\x63]*", false, "[a-c]*"},
        {"[\\x00-\\x1f]", false, "[\\x00-\\x1f]"},
        {"[^\\n]", false, "[^\\x0a]"},
        {"[{}()|]", false, "[(-) {-}]"},
        {"[A-z]", true, "[a-z]"},
        {"[A-z]", false, "[A-z]"},
        {"[\\x40-Z]", true, "[@-z]"},
        {"[Z-a]", false, "[Z-a]"},
        {"[A-C]", true, "[a-c]"},
        {"[\xc3\xa4-\xc3\xbf]", false, "[\\xa4-\\xc3]"},  // bytes, not characters
        {"[a-a]", false, "[a]"},
        {"", false, "!Regex pattern cannot be empty"},
        {"a{2}", false, unsupported},
        {"(a)", false, unsupported},
        {"a|b", false, unsupported},
        {"}", false, unsupported},
        {"[{]", false, "[{]"},
        {"[", false, "!Unclosed regex character class"},
        {"[^", false, "!Unclosed regex character class"},
        {"[ab", false, "!Unclosed regex character class"},
        {"[a-", false, "!Unclosed regex character class"},
        {"[a-b", false, "!Unclosed regex character class"},
        {"[]", false, "!Empty regex character class"},
        {"[^]", false, "!Empty regex character class"},
        {"[]a]", false, "!Empty regex character class"},
        {"[b-a]", false, "!Descending range in regex character class"},
        {"[Z-a]", true, "!Descending range in regex character class"},
        {"\\", false, "!Trailing backslash in regex"},
        {"[\\", false, "!Trailing backslash in regex"},
        {"[a-\\", false, "!Trailing backslash in regex"},
        {"\\x4", false, "!Incomplete \\x escape in regex"},
        {"\\x", false, "!Incomplete \\x escape in regex"},
        {"\\xg1", false, "!Invalid \\x escape in regex"},
        {"\\x+1", false, "!Invalid \\x escape in regex"},
        // Reading order decides: the first offending construct is reported.
        {"[b-a](", false, "!Descending range in regex character class"},
        {"(\\", false, unsupported},
        {"a\\x4[", false, "!Invalid \\x escape in regex"},
    };
    for (const CompileCase& c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + (c.ignore_case ? "' ignoring case" : "'"));
        // Only std::invalid_argument counts as a refusal. Another exception type escapes and fails
        // the test, and a pattern accepted by mistake fails the describe() comparison.
        try {
            const CompiledRegex regex = compile_bounded_regex(c.pattern, c.ignore_case, 1024);
            EXPECT_EQ(describe(regex), c.expected);
            // The pattern is kept as the caller wrote it, even when ignoring case has folded the
            // nodes.
            EXPECT_EQ(regex.pattern, c.pattern);
            EXPECT_EQ(regex.ignore_case, c.ignore_case);
            // The node count is bounded by the pattern length, so the byte limit on patterns
            // limits the nodes too. The tightest case is x+, where two bytes give two nodes.
            EXPECT_LE(regex.nodes.size(), c.pattern.size());
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ("!" + std::string(error.what()), c.expected);
        }
    }
}

TEST(BoundedRegexCompiler, LengthLimitIsInclusiveAndComesFirst) {
    EXPECT_NO_THROW(compile_bounded_regex(std::string(1024, 'a'), false, 1024));
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception. The pattern is 1025 bytes long and also holds a refused parenthesis, so the
    // message shows which check ran first.
    EXPECT_THROW(
        {
            try {
                compile_bounded_regex(std::string(1024, 'a') + "(", false, 1024);
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Regex pattern exceeds configured byte limit");
                throw;
            }
        },
        std::invalid_argument);
    // A second limit shows that the bound comes from the argument and is not fixed at 1024.
    EXPECT_NO_THROW(compile_bounded_regex("ab", false, 2));
}

TEST(BoundedRegexCompiler, EscapeReaderMovesPastTheEscape) {
    const std::string_view pattern = "\\x4Az\\n";
    // The reader expects the position just after the backslash. From the x at 1 it takes two hex
    // digits and stops at 4, on the z; from the n at 6 it stops at 7, the end of the pattern.
    std::size_t pos = 1;
    EXPECT_EQ(parse_regex_escape(pattern, pos), 0x4A);
    EXPECT_EQ(pos, 4u);
    pos = 6;
    EXPECT_EQ(parse_regex_escape(pattern, pos), 0x0A);
    EXPECT_EQ(pos, 7u);
    // The position is now at the end, which is what a trailing backslash looks like to the reader,
    // so it must throw and not read on.
    EXPECT_THROW(parse_regex_escape(pattern, pos), std::invalid_argument);
}

TEST(BoundedRegexValidation, FirstBadPatternDecidesWithTheRunSettings) {
    AnalysisOptions options;
    EXPECT_NO_THROW(validate_regex_patterns(options));
    // [Z-a] is a valid range while case matters, because Z is 0x5A and a is 0x61. The same entry
    // turns into the refused one below once case is ignored.
    options.regex = {"a", "[Z-a]"};
    EXPECT_NO_THROW(validate_regex_patterns(options));
    options.regex.push_back("(");
    options.regex_ignore_case = true;
    try {
        validate_regex_patterns(options);
        // Without this line a validation that accepts the list would pass the test unnoticed.
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Descending range in regex character class");
    }
    options.regex_ignore_case = false;
    // The limit comes from the options as well: abcd just fits in 4 bytes and abcde is one over.
    // Both are plain letters, so length is the one reason left to refuse.
    options.max_regex_pattern_bytes = 4;
    options.regex = {"abcd", "abcde"};
    EXPECT_THROW(validate_regex_patterns(options), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwick
