// The --regex pattern language: literals, '.', byte classes, '?', '*', '+',
// and the two anchors. Everything else that looks like regex syntax is
// refused rather than read as something it is not.
#include <stdexcept>

#include "analysis/analysis.h"

namespace tarnwick {

namespace {

// Only ASCII capitals change ('A' 0x41 becomes 0x61). The matcher folds input bytes by the same
// rule, so both sides must stay in step.
constexpr std::uint8_t fold(std::uint8_t byte, bool ignore_case) {
    return ignore_case && byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + 0x20) : byte;
}

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Reads the members after '[' (and '^'); leaves `pos` after the closing ']'.
void read_byte_class(std::string_view pattern, std::size_t& pos, bool ignore_case, RegexNode& node) {
    node.kind = RegexNodeKind::byte_class;
    if (pos < pattern.size() && pattern[pos] == '^') {
        node.negated = true;
        ++pos;
    }
    // The loop reads pattern[pos] unchecked; this test covers its first turn and the one at the
    // bottom covers the later turns.
    if (pos >= pattern.size()) refuse("Unclosed regex character class");
    bool any_member = false;
    for (;;) {
        std::uint8_t first = static_cast<std::uint8_t>(pattern[pos]);
        if (first == ']') {
            // A ']' in first place is refused, so a literal one has to be written as "\]".
            if (!any_member) refuse("Empty regex character class");
            ++pos;
            return;
        }
        ++pos;
        if (first == '\\') first = parse_regex_escape(pattern, pos);
        first = fold(first, ignore_case);
        // A '-' right before ']' is an ordinary member: "[a-]" holds 'a' and '-'.
        if (pattern.size() - pos >= 2 && pattern[pos] == '-' && pattern[pos + 1] != ']') {
            pos += 1;
            std::uint8_t last = static_cast<std::uint8_t>(pattern[pos++]);
            if (last == '\\') last = parse_regex_escape(pattern, pos);
            // Both ends are folded before they are compared, so "[A-F]" marks a to f when case is
            // ignored.
            last = fold(last, ignore_case);
            if (last < first) refuse("Descending range in regex character class");
            // The counter is wider than a byte because last may be 0xFF; a uint8_t would wrap to 0
            // and loop forever.
            for (unsigned byte = first; byte <= last; ++byte) node.byte_class[byte] = 1;
        } else {
            node.byte_class[first] = 1;
        }
        any_member = true;
        if (pos >= pattern.size()) refuse("Unclosed regex character class");
    }
}

}  // namespace

// Expects pos just after the backslash and leaves it after the escape. Used both inside and
// outside byte classes.
std::uint8_t parse_regex_escape(std::string_view pattern, std::size_t& pos) {
    if (pos >= pattern.size()) refuse("Trailing backslash in regex");
    const char escaped = pattern[pos++];
    switch (escaped) {
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case 'x': {
        if (pattern.size() - pos < 2) refuse("Incomplete \\x escape in regex");
        const int high = hex_value(pattern[pos]);
        const int low = hex_value(pattern[pos + 1]);
        if (high < 0 || low < 0) refuse("Invalid \\x escape in regex");
        pos += 2;
        // "\x41" gives 4 * 16 + 1 = 65.
        return static_cast<std::uint8_t>(high * 16 + low);
    }
    // Other bytes stand for themselves, which is how "\." and "\$" become literals.
    default: return static_cast<std::uint8_t>(escaped);
    }
}

CompiledRegex compile_bounded_regex(std::string_view pattern, bool ignore_case, std::uint64_t max_pattern_bytes) {
    // Must come before pattern[0] is read below.
    if (pattern.empty()) refuse("Regex pattern cannot be empty");
    if (pattern.size() > max_pattern_bytes) refuse("Regex pattern exceeds configured byte limit");

    CompiledRegex compiled;
    compiled.pattern = std::string(pattern);
    compiled.ignore_case = ignore_case;
    compiled.nodes.reserve(pattern.size());  // at most one node per byte
    std::size_t pos = 0;
    // Only a leading '^' is an anchor; further on it falls to the default case as a literal.
    if (pattern[0] == '^') {
        compiled.anchored_start = true;
        pos = 1;
    }
    while (pos < pattern.size()) {
        const char c = pattern[pos++];
        RegexNode node;
        switch (c) {
        case '$':
            if (pos == pattern.size()) {
                compiled.anchored_end = true;
                // Skips the quantifier check and the push, so the anchor adds no node. A '$'
                // before the last byte is a literal.
                continue;
            }
            node.literal = '$';
            break;
        case '(':
        case ')':
        case '|':
        case '{':
        case '}':
            // refuse never returns, so control cannot run on into the next case.
            refuse("Unsupported bounded-regex syntax; grouping, alternation, and counted repetition are not "
                   "available in M3");
        case '.':
            node.kind = RegexNodeKind::any;
            break;
        case '[':
            read_byte_class(pattern, pos, ignore_case, node);
            break;
        case '\\':
            node.literal = fold(parse_regex_escape(pattern, pos), ignore_case);
            break;
        default:
            node.literal = fold(static_cast<std::uint8_t>(c), ignore_case);
            break;
        }
        if (pos < pattern.size()) {
            const char quantifier = pattern[pos];
            if (quantifier == '?') {
                node.repeat = RegexRepeat::optional;
                ++pos;
            } else if (quantifier == '*') {
                node.repeat = RegexRepeat::zero_or_more;
                ++pos;
            } else if (quantifier == '+') {
                // "a+" is stored as 'a' followed by "a*", so the matcher needs no one-or-more
                // repeat. Two nodes come from two pattern bytes, which keeps within the
                // reservation above.
                ++pos;
                compiled.nodes.push_back(node);
                node.repeat = RegexRepeat::zero_or_more;
            }
        }
        compiled.nodes.push_back(node);
    }
    return compiled;
}

// Compiles each pattern only for its errors and drops the result; the first bad pattern throws
// std::invalid_argument and ends the loop.
void validate_regex_patterns(const AnalysisOptions& options) {
    for (const std::string& pattern : options.regex)
        static_cast<void>(compile_bounded_regex(pattern, options.regex_ignore_case, options.max_regex_pattern_bytes));
}

}  // namespace tarnwick
