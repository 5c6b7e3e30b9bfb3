// The bounded matcher: leftmost-longest non-overlapping matches, the input
// cut, the per-message match cap and the per-call step budget, checked on
// hand-picked cases and against two independent oracles.
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace tarnwick {
namespace {

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The defaults are large enough that the small inputs in these tests do not reach them, so a test
// changes just the limit it is about. An empty pair of braces in a table row means these defaults.
struct Limits {
    std::uint64_t input = 1048576;
    std::uint64_t matches = 1000;
    std::uint64_t steps = 5000000;
};

AnalysisOptions options_with(const Limits& limits) {
    AnalysisOptions options;
    options.max_regex_input_bytes = limits.input;
    options.max_regex_matches = limits.matches;
    options.max_regex_steps = limits.steps;
    return options;
}

// Reduces the records to offset and length, the two values the oracles can compute. Passing the
// number of records that were there before the call leaves them out of the comparison.
Spans spans_of(const MessageAnalysis& analysis, std::size_t from = 0) {
    Spans out;
    for (std::size_t i = from; i < analysis.regex_matches.size(); ++i)
        out.emplace_back(analysis.regex_matches[i].offset, analysis.regex_matches[i].length);
    return out;
}

struct MatchCase {
    std::string pattern;
    bool ignore_case;
    std::string input;
    Limits limits;
    Spans expected;
    bool truncated;
};

TEST(BoundedRegexMatcher, Cases) {
    // After a match the search resumes at its end, and after an empty match one byte further on.
    // So a* on aab gives (0,2), then an empty match at 2 and another at 3, the end of the input.
    // Folding covers ASCII letters only, which is why the two-byte ä pattern does not match Ä. A
    // dot refuses a newline, while a negated class accepts it.
    const MatchCase cases[] = {
        {"a*", false, "aab", {}, {{0, 2}, {2, 0}, {3, 0}}, false},
        {"a*", false, "", {}, {{0, 0}}, false},
        {"a", false, "aaa", {}, {{0, 1}, {1, 1}, {2, 1}}, false},
        {"^a", false, "aaa", {}, {{0, 1}}, false},
        {"^", false, "abc", {}, {{0, 0}}, false},
        {"$", false, "abc", {}, {{3, 0}}, false},
        {"^$", false, "", {}, {{0, 0}}, false},
        {"^$", false, "a", {}, {}, false},
        {".", false, "a\nb", {}, {{0, 1}, {2, 1}}, false},
        {".", false, std::string("\r\0\x80", 3), {}, {{0, 1}, {1, 1}, {2, 1}}, false},
        {"[^a]", false, "a\nb", {}, {{1, 1}, {2, 1}}, false},
        {"abc", true, "xABCabc", {}, {{1, 3}, {4, 3}}, false},
        {"\xc3\xa4", true, "\xc3\x84\xc3\xa4", {}, {{2, 2}}, false},
        {"[A-Z]+", true, "Hello World", {}, {{0, 5}, {6, 5}}, false},
        {"[a-z]+", false, "Hello World", {}, {{1, 4}, {7, 4}}, false},
        {"a+b", false, "aaab ab b", {}, {{0, 4}, {5, 2}}, false},
        {"a?b", false, "ab b", {}, {{0, 2}, {3, 1}}, false},
        {"x*y?$", false, "axxy", {}, {{1, 3}, {4, 0}}, false},
        {"a.*c", false, "abcabc\nac", {}, {{0, 6}, {7, 2}}, false},
        // The cut: the end anchor sits at the cut, and a longer input flags it.
        {"c$", false, "abc", {2, 1000, 5000000}, {}, true},
        {"b$", false, "abc", {2, 1000, 5000000}, {{1, 1}}, true},
        {"a*", false, "aaa", {0, 1000, 5000000}, {{0, 0}}, true},
        {"a*", false, "", {0, 1000, 5000000}, {{0, 0}}, false},
        {"a", false, "aaa", {3, 1000, 5000000}, {{0, 1}, {1, 1}, {2, 1}}, false},
        // The match cap of the call: a match beyond it flags the cut; filled
        // exactly, with nothing after, the flag stays clear.
        {"a", false, "aaa", {1048576, 2, 5000000}, {{0, 1}, {1, 1}}, true},
        {"a", false, "aab", {1048576, 2, 5000000}, {{0, 1}, {1, 1}}, false},
        {"a", false, "aaba", {1048576, 2, 5000000}, {{0, 1}, {1, 1}}, true},
        {"a*", false, "aab", {1048576, 1, 5000000}, {{0, 2}}, true},  // the empty match at 2 is one more
        {"^a", false, "aaa", {1048576, 1, 5000000}, {{0, 1}}, false},
        // Looking for the match beyond the cap costs steps too.
        {"a", false, "ab", {1048576, 1, 2}, {{0, 1}}, true},
        // The step budget: the start in progress yields nothing.
        {"a", false, "ba", {1048576, 1000, 1}, {}, true},
        {"a", false, "ba", {1048576, 1000, 2}, {}, true},
        {"a", false, "ba", {1048576, 1000, 3}, {{1, 1}}, true},  // start 2 (the cut) is step 4
        {"a", false, "ba", {1048576, 1000, 4}, {{1, 1}}, false},
        {"a*", false, "aa", {1048576, 1000, 3}, {}, true},  // (0,0) (1,0) (0,1) then over
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' on '" + c.input + "'");
        const CompiledRegex regex = compile_bounded_regex(c.pattern, c.ignore_case, 1024);
        // A fresh analysis for each row matters, since both the match cap and the truncation flag
        // carry over from one call to the next.
        MessageAnalysis analysis;
        run_bounded_regex(analysis, regex, c.input, "text", "1.2", "", options_with(c.limits));
        EXPECT_EQ(spans_of(analysis), c.expected);
        EXPECT_EQ(analysis.regex_truncated, c.truncated);
    }
}

TEST(BoundedRegexMatcher, RecordsCarryTheCallAndTheInputBytes) {
    const CompiledRegex regex = compile_bounded_regex("B.", true, 1024);
    MessageAnalysis analysis;
    run_bounded_regex(analysis, regex, "aBcbD", "header", "", "Subject", AnalysisOptions{});
    ASSERT_EQ(analysis.regex_matches.size(), 2u);
    const RegexMatch& first = analysis.regex_matches[0];
    EXPECT_EQ(first.pattern, "B.");
    EXPECT_EQ(first.scope, "header");
    EXPECT_EQ(first.part_id, "");
    EXPECT_EQ(first.header_name, "Subject");
    EXPECT_EQ(first.offset, 1u);
    EXPECT_EQ(first.length, 2u);
    // Matching folds the input, but the value is cut from the original bytes: B. finds Bc at
    // offset 1 and bD at offset 3, each in its own case.
    EXPECT_EQ(first.value, "Bc");
    EXPECT_EQ(analysis.regex_matches[1].value, "bD");
}

TEST(BoundedRegexMatcher, MatchCapIsPerMessageAndNeverClearsTheFlag) {
    const CompiledRegex regex = compile_bounded_regex("x", false, 1024);
    const AnalysisOptions options = options_with({1048576, 2, 5000000});
    MessageAnalysis analysis;
    run_bounded_regex(analysis, regex, "xx", "text", "1", "", options);
    EXPECT_EQ(analysis.regex_matches.size(), 2u);
    // Reaching the cap exactly is not a cut, because nothing was left out.
    EXPECT_FALSE(analysis.regex_truncated);
    // Full: a later call flags the cut only when its input holds one more
    // match, and adds nothing either way.
    run_bounded_regex(analysis, regex, "", "text", "2", "", options);
    run_bounded_regex(analysis, regex, "yyy", "text", "3", "", options);
    EXPECT_EQ(analysis.regex_matches.size(), 2u);
    EXPECT_FALSE(analysis.regex_truncated);
    // The y fails and the x would be a third match. The list stays at two, and the flag now
    // reports that something was dropped.
    run_bounded_regex(analysis, regex, "yx", "text", "4", "", options);
    EXPECT_EQ(analysis.regex_matches.size(), 2u);
    EXPECT_TRUE(analysis.regex_truncated);

    // Looking for the one more match of a later call keeps the step and
    // input limits: either one met flags the cut as before.
    for (const Limits limits : {Limits{1048576, 2, 5}, Limits{2, 2, 5000000}}) {
        // The first call just fits either set of limits. With 5 steps, xx costs 2 for each
        // matching start and 1 for the start at the end. With 2 input bytes, xx fills the cut
        // exactly.
        MessageAnalysis full;
        run_bounded_regex(full, regex, "xx", "text", "1", "", options_with(limits));
        ASSERT_FALSE(full.regex_truncated);
        // Six y hold no match, so the flag can come only from a limit: seven start positions need
        // 7 steps against 5, or six bytes stand against an input limit of 2.
        run_bounded_regex(full, regex, "yyyyyy", "text", "2", "", options_with(limits));
        EXPECT_EQ(full.regex_matches.size(), 2u);
        EXPECT_TRUE(full.regex_truncated);
    }

    // The flag can be set before the call. A search that completes must leave it set, and must
    // still record its own matches.
    MessageAnalysis fresh;
    fresh.regex_truncated = true;
    run_bounded_regex(fresh, regex, "x", "text", "1", "", AnalysisOptions{});
    EXPECT_TRUE(fresh.regex_truncated);
    EXPECT_EQ(fresh.regex_matches.size(), 1u);
}

// ---- Oracle 1: the same search computed position by position ----
// For one start position the states reachable at each input position are a
// set of nodes; every distinct state is expanded once and its successors are
// what the work list receives, so the steps of a start position are one more
// than the successors of its distinct states.
struct ReferenceResult {
    // When the search is cut short, this keeps the matches found before that point, as the matcher
    // does.
    Spans spans;
    bool truncated = false;
};

// The byte must already be folded when case is ignored. Negation is applied here, at lookup, so a
// newline passes [^a] but not the dot.
bool passes(const RegexNode& node, std::uint8_t byte) {
    if (node.kind == RegexNodeKind::literal) return byte == node.literal;
    if (node.kind == RegexNodeKind::any) return byte != '\n';
    return (node.byte_class[byte] != 0) != node.negated;
}

// Plain breadth-first search with two rows of flags, one for the current position and one for the
// next. It charges the cost of a whole start position at once, which agrees with the matcher
// because a start that runs over the budget yields nothing in either.
ReferenceResult reference_search(const CompiledRegex& regex, const std::string& input, std::uint64_t existing,
                                 const Limits& limits) {
    ReferenceResult result;
    // A full list still looks for the one match more that would make it cut.
    const std::uint64_t budget = existing >= limits.matches ? 0 : limits.matches - existing;
    const std::uint64_t cut = std::min<std::uint64_t>(input.size(), limits.input);
    const std::size_t count = regex.nodes.size();
    std::uint64_t steps = 0;
    // The start may equal the cut, so that an empty match at the very end is found; an empty input
    // still gets one start position.
    for (std::uint64_t start = 0; start <= cut;) {
        if (regex.anchored_start && start != 0) break;
        // There is one state more than there are nodes. State number count means that all nodes
        // have been passed.
        std::vector<bool> here(count + 1, false);
        here[0] = true;
        // The 1 pays for the initial state. For a* on aab the first start costs 6: this one, a
        // skip at positions 0, 1 and 2, and a byte taken at positions 0 and 1.
        std::uint64_t cost = 1;
        bool matched = false;
        std::uint64_t best = 0;
        for (std::uint64_t p = start; p <= cut; ++p) {
            std::vector<bool> next(count + 1, false);
            bool any_next = false;
            // Ascending order is required. A skip sets a flag in the row being read, and the loop
            // must still come to it, so that a chain such as a*b?c* is crossed within one
            // position.
            for (std::size_t n = 0; n <= count; ++n) {  // skips only move to higher nodes
                if (!here[n]) continue;
                if (n == count) {
                    if (!regex.anchored_end || p == cut) {
                        // Positions only grow, so overwriting the earlier value leaves the longest
                        // match. With an end anchor, only the position at the cut counts.
                        matched = true;
                        best = p;
                    }
                    continue;
                }
                const RegexNode& node = regex.nodes[n];
                if (node.repeat != RegexRepeat::once) {
                    // The step is charged even if the next state was already set, since the budget
                    // counts what is put on the work list and not the distinct states.
                    here[n + 1] = true;
                    ++cost;
                }
                // The zero is a filler for the position at the cut, where there is no byte to
                // read. The p < cut test below keeps it from being matched.
                const std::uint8_t byte = p < cut ? static_cast<std::uint8_t>(input[p]) : 0;
                const std::uint8_t folded =
                    regex.ignore_case && byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + 32) : byte;
                if (p < cut && passes(node, folded)) {
                    // A starred node stays in place after taking a byte; leaving it is the job of
                    // the skip above. Other nodes move on by one.
                    next[node.repeat == RegexRepeat::zero_or_more ? n : n + 1] = true;
                    any_next = true;
                    ++cost;
                }
            }
            if (!any_next) break;
            here.swap(next);
        }
        // Comparing with the remainder avoids an overflowing sum. The subtraction cannot wrap,
        // because steps grows only after this check has passed.
        if (cost > limits.steps - steps) {
            result.truncated = true;
            return result;
        }
        steps += cost;
        if (matched) {
            // The check comes before the match is stored, so the flag needs a real extra match and
            // not merely a full list. With a budget of 0 the first match found ends the search.
            if (result.spans.size() >= budget) {  // one match more than the cap keeps
                result.truncated = true;
                return result;
            }
            result.spans.emplace_back(start, best - start);
            // An empty match moves the start on by one, or the loop would stand still. A longer
            // one resumes at its end, where an empty match may follow directly.
            start = best > start ? best : start + 1;
        } else {
            ++start;
        }
    }
    // A search that was not stopped early is still incomplete if bytes beyond the cut were left
    // unread.
    if (input.size() > limits.input) result.truncated = true;
    return result;
}

// The anchors also appear among the atoms, so they land in the middle of patterns, where they are
// literals. Half of the quantifier entries are empty, to keep plain atoms common. What comes out
// is not empty and stays inside the pattern language.
std::string random_pattern(std::mt19937& rng) {
    static const char* atoms[] = {"a", "b", "A", ".", "[ab]", "[^a]", "[a-c]", "\\x61", "\\n", "$", "^", "[\\n-b]"};
    static const char* quantifiers[] = {"", "", "", "?", "*", "+"};
    std::string pattern = rng() % 4 == 0 ? "^" : "";
    const int length = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < length; ++i) {
        pattern += atoms[rng() % std::size(atoms)];
        pattern += quantifiers[rng() % std::size(quantifiers)];
    }
    if (rng() % 4 == 0) pattern += "$";
    return pattern;
}

// The length runs from 0 to max_length inclusive. The small alphabet, with a listed twice, makes
// matches frequent; the capital and the newline exercise folding and the dot.
std::string random_input(std::mt19937& rng, std::size_t max_length) {
    static const char alphabet[] = {'a', 'a', 'b', 'A', 'c', '\n'};
    std::string input(rng() % (max_length + 1), 'a');
    for (char& c : input) c = alphabet[rng() % std::size(alphabet)];
    return input;
}

TEST(BoundedRegexMatcher, AgreesWithThePositionByPositionReference) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    // Adding or moving a draw changes all the rounds after it.
    std::mt19937 rng(20261215);
    int struck = 0;
    for (int round = 0; round < 30000; ++round) {
        const std::string pattern = random_pattern(rng);
        const bool ignore_case = rng() % 3 == 0;
        const CompiledRegex regex = compile_bounded_regex(pattern, ignore_case, 1024);
        const std::string input = random_input(rng, 12);
        Limits limits;
        // Inputs have at most 12 bytes and this limit goes from 0 to 13, so the cut falls at the
        // start, inside, at the end and beyond the input.
        limits.input = rng() % 3 == 0 ? rng() % 14 : 1048576;
        limits.matches = 1 + rng() % 6;
        limits.steps = rng() % 2 == 0 ? 1 + rng() % 60 : 5000000;
        const std::uint64_t existing = rng() % 3 == 0 ? rng() % 4 : 0;
        SCOPED_TRACE("pattern '" + pattern + "' on '" + input + "', cut " + std::to_string(limits.input) +
                     ", matches " + std::to_string(limits.matches) + ", steps " + std::to_string(limits.steps) +
                     ", existing " + std::to_string(existing));

        const ReferenceResult expected = reference_search(regex, input, existing, limits);
        MessageAnalysis analysis;
        // Empty records stand in for the matches of earlier calls. They use up the cap, and
        // spans_of() skips them.
        analysis.regex_matches.resize(existing);
        run_bounded_regex(analysis, regex, input, "text", "1", "", options_with(limits));
        ASSERT_EQ(spans_of(analysis, existing), expected.spans);
        ASSERT_EQ(analysis.regex_truncated, expected.truncated);
        if (expected.truncated && limits.steps < 100) ++struck;

        // The exact point where the budget strikes: one step less than a
        // complete search needs must cut it, the exact amount must not.
        if (!expected.truncated && limits.steps == 5000000) {
            Limits exact = limits;
            // Bisection works because a larger budget cannot cut a search that a smaller one
            // completes. For the pattern a on ba it ends at 4: one step for start 0, two for start
            // 1 and one for start 2.
            std::uint64_t low = 1, high = 5000000;
            while (low < high) {  // smallest budget that gives the same result untruncated
                const std::uint64_t mid = low + (high - low) / 2;
                exact.steps = mid;
                if (reference_search(regex, input, existing, exact).truncated) low = mid + 1;
                else high = mid;
            }
            for (const std::uint64_t steps : {low - 1, low}) {
                // A start costs at least one step, so low can be 1, as for ^a on an empty input.
                // The budget below it would then be 0, which is left out.
                if (steps == 0) continue;
                exact.steps = steps;
                const ReferenceResult reference = reference_search(regex, input, existing, exact);
                MessageAnalysis at_edge;
                at_edge.regex_matches.resize(existing);
                run_bounded_regex(at_edge, regex, input, "text", "1", "", options_with(exact));
                ASSERT_EQ(spans_of(at_edge, existing), reference.spans) << "budget " << steps;
                ASSERT_EQ(at_edge.regex_truncated, reference.truncated) << "budget " << steps;
                // Checks the bisection itself: the reference must be cut at low - 1 and complete
                // at low. Otherwise the two comparisons above would not be testing the edge.
                ASSERT_EQ(reference.truncated, steps < low);
            }
        }
    }
    EXPECT_GT(struck, 1000);  // the budget really was met often
}

TEST(BoundedRegexMatcher, PatternsOfManyNodesAgreeWithTheReferenceToo) {
    // Long patterns with many optional nodes keep their visited states in a
    // hash table, long ones with few in the per-position window; the search
    // must not change with either.
    std::mt19937 rng(77);
    static const char* atoms[] = {"a*", "a?", "[ab]*", ".?", "b?", "a", "b*", "[^b]"};
    for (int round = 0; round < 400; ++round) {
        std::string pattern = rng() % 2 ? "^" : "";
        // Odd rounds draw from all eight atoms. Even rounds use the last three, a, b* and [^b], so
        // that b* is the one atom in the body that can be skipped.
        const std::size_t choices = round % 2 ? std::size(atoms) : 3;  // even rounds: no '?'
        while (pattern.size() < 900) pattern += atoms[(round % 2 ? 0 : 5) + rng() % choices];
        pattern += rng() % 2 ? "b" : "a*";
        // The patterns run to 900 bytes and more, hence a larger byte limit than in the other
        // tests.
        const CompiledRegex regex = compile_bounded_regex(pattern, false, 4096);
        // Guards the purpose of the test: if the atoms were changed to give fewer nodes per byte,
        // the rounds could turn into short-pattern cases without anyone noticing.
        ASSERT_GT(regex.nodes.size(), 256u);
        std::string input = random_input(rng, 40);
        Limits limits;
        limits.steps = rng() % 2 ? 1 + rng() % 20000 : 5000000;
        limits.matches = 1 + rng() % 4;
        const ReferenceResult expected = reference_search(regex, input, 0, limits);
        MessageAnalysis analysis;
        run_bounded_regex(analysis, regex, input, "text", "1", "", options_with(limits));
        ASSERT_EQ(spans_of(analysis), expected.spans) << pattern << " on " << input;
        ASSERT_EQ(analysis.regex_truncated, expected.truncated) << pattern << " on " << input;
    }
}

// ---- Oracle 2: POSIX regexec in the C locale, without limits ----
std::string posix_atom(const RegexNode& node) {
    auto literal = [](std::uint8_t byte) {
        const std::string special = ".[]()*+?{}|^$\\";
        std::string out;
        if (special.find(static_cast<char>(byte)) != std::string::npos) out += '\\';
        out += static_cast<char>(byte);
        return out;
    };
    if (node.kind == RegexNodeKind::literal) return literal(node.literal);
    // Written out because a POSIX dot also matches a newline unless REG_NEWLINE is set, and that
    // flag would change the anchors too.
    if (node.kind == RegexNodeKind::any) return "[^\n]";
    std::vector<std::uint8_t> members;
    // Byte 0 is left out because regcomp() reads a string that ends at the first zero byte. The
    // random inputs contain none, so the comparison loses nothing.
    for (unsigned b = 1; b < 256; ++b)
        if (node.byte_class[b]) members.push_back(static_cast<std::uint8_t>(b));
    // A lone ^ could not be written as a bracket expression, since [^] would read as an unfinished
    // negation. As an escaped literal it is fine.
    if (!node.negated && members.size() == 1) return literal(members[0]);
    // ']' first, '^' never first, '[' late so it cannot open "[:", '-' last.
    std::string out = node.negated ? "[^" : "[";
    std::string tail;
    bool close = false, caret = false, open = false, dash = false;
    for (std::uint8_t b : members) {
        if (b == ']') close = true;
        else if (b == '^') caret = true;
        else if (b == '[') open = true;
        else if (b == '-') dash = true;
        else tail += static_cast<char>(b);
    }
    // For [\n-b], which covers all four special bytes, the result starts with ] and ends with ^[-
    // before the closing bracket. The other members are listed singly, so no dash can form a range
    // by accident.
    if (close) out += ']';
    out += tail;
    if (caret) out += '^';
    if (open) out += '[';
    if (dash) out += '-';
    return out + "]";
}

TEST(BoundedRegexMatcher, AgreesWithPosixLeftmostLongest) {
    std::mt19937 rng(5);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string pattern = random_pattern(rng);
        const bool ignore_case = rng() % 3 == 0;
        const CompiledRegex regex = compile_bounded_regex(pattern, ignore_case, 1024);
        std::string ere = regex.anchored_start ? "^" : "";
        // The expression is built from the compiled nodes and not from the pattern text, so this
        // test judges the matcher alone; x+ arrives here as (x)(x)*. The parentheses give each
        // quantifier exactly one atom.
        for (const RegexNode& node : regex.nodes) {
            ere += "(" + posix_atom(node) + ")";
            if (node.repeat == RegexRepeat::optional) ere += "?";
            if (node.repeat == RegexRepeat::zero_or_more) ere += "*";
        }
        if (regex.anchored_end) ere += "$";
        if (ere.empty()) continue;
        regex_t compiled;
        // An expression that the library refuses is skipped. The lower bound on compared at the
        // end keeps such skips from hollowing out the test.
        if (regcomp(&compiled, ere.c_str(), REG_EXTENDED) != 0) continue;

        const std::string input = random_input(rng, 16);
        // The matcher folds the input; so does this side, by hand.
        std::string folded = input;
        if (ignore_case)
            for (char& c : folded)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        Spans expected;
        for (std::size_t start = 0; start <= folded.size();) {
            regmatch_t match[1];
            // With REG_STARTEND these two fields are input as well: they bound the search, while
            // the reported offsets still count from the start of the string. REG_NOTBOL stops ^
            // from matching at a later start.
            match[0].rm_so = static_cast<regoff_t>(start);
            match[0].rm_eo = static_cast<regoff_t>(folded.size());
            const int flags = REG_STARTEND | (start > 0 ? REG_NOTBOL : 0);
            // regexec() looks for the leftmost match by itself, so a failure means that nothing is
            // left in the rest of the input.
            if (regexec(&compiled, folded.c_str(), 1, match, flags) != 0) break;
            const auto offset = static_cast<std::uint64_t>(match[0].rm_so);
            const auto end = static_cast<std::uint64_t>(match[0].rm_eo);
            expected.emplace_back(offset, end - offset);
            // The same rule for moving on as in the matcher, otherwise the lists would differ
            // after the first empty match.
            start = end > offset ? end : offset + 1;
        }
        // Freed before the assertions, because a failing ASSERT returns from the test at once.
        regfree(&compiled);

        MessageAnalysis analysis;
        // POSIX knows no cut, cap or budget, so the limits are set far beyond what 16 bytes of
        // input can use, and the flag has to stay clear.
        run_bounded_regex(analysis, regex, input, "text", "1", "", options_with({1048576, 1000000, 1u << 30}));
        ASSERT_EQ(spans_of(analysis), expected) << "pattern '" << pattern << "' as '" << ere << "' on '" << input << "'";
        ASSERT_FALSE(analysis.regex_truncated);
        ++compared;
    }
    EXPECT_GT(compared, 15000);
}

}  // namespace
}  // namespace tarnwick
