// Structured content analysis: HTML text and inventory, CSS selectors,
// iCalendar properties and the bounded regex engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {

enum class RegexScope : std::int32_t { text = 0, html = 1, headers = 2, all = 3 };

struct AnalysisOptions {
    bool html_text = false;
    bool html_inventory = false;
    bool calendar = false;
    bool regex_ignore_case = false;
    RegexScope regex_scope = RegexScope::text;
    std::vector<std::string> css;
    std::vector<std::string> regex;
    std::uint64_t max_html_bytes = 8388608;
    std::uint64_t max_html_elements = 100000;
    std::uint64_t max_calendar_bytes = 4194304;
    std::uint64_t max_regex_input_bytes = 1048576;
    std::uint64_t max_regex_matches = 1000;
    std::uint64_t max_regex_steps = 5000000;
    std::uint64_t max_regex_pattern_bytes = 1024;
    AuthAnalysisOptions auth;

    // Whether any analysis is asked for; the scope, case and limits alone
    // start none.
    bool any() const {
        return html_text || html_inventory || calendar || !css.empty() || !regex.empty() || auth.any();
    }
};

struct HtmlLink {
    std::string tag;
    std::string attribute;
    std::string target;
    std::string text;
    std::string alternate_text;
};

struct CssMatch {
    std::string selector;
    std::string tag;
    std::string text;
    std::vector<NameValue> attributes;
};

struct HtmlPartResult {
    std::string part_id;
    std::string text;
    std::vector<HtmlLink> links;
    std::vector<HtmlLink> images;
    std::vector<CssMatch> selector_matches;
    bool truncated = false;
    std::vector<std::string> warnings;
};

struct CalendarProperty {
    std::string component;
    std::string name;
    std::string value;
    std::vector<NameValue> parameters;
};

struct CalendarPartResult {
    std::string part_id;
    std::string method;
    std::uint64_t event_count = 0;
    std::vector<CalendarProperty> properties;
    bool truncated = false;
    std::vector<std::string> warnings;
};

struct RegexMatch {
    std::string pattern;
    std::string scope;
    std::string part_id;
    std::string header_name;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string value;
};

struct MessageAnalysis {
    std::vector<HtmlPartResult> html_parts;
    std::vector<CalendarPartResult> calendar_parts;
    std::vector<RegexMatch> regex_matches;
    AuthenticationReport authentication;
    bool authentication_enabled = false;
    bool regex_truncated = false;
    std::vector<std::string> warnings;

    std::uint64_t html_link_count() const;
    std::uint64_t html_image_count() const;
    std::uint64_t calendar_event_count() const;
};

// Runs every analysis the options ask for over one parsed message: the parts
// in pre-order (HTML, calendar, regex scan), then the top-level header fields,
// then the authentication analysis. Options that ask for nothing give the
// default record without looking at the message.
MessageAnalysis analyze_message(const ParsedMessage& message, const AnalysisOptions& options);

// ---- The bounded regex engine ----
// A byte-oriented subset without grouping, alternation or counted repetition:
// a compiled pattern is a straight line of single-byte matchers, so matching
// is a walk over (node, position) states with hard limits.

enum class RegexNodeKind : std::int32_t { literal = 0, any = 1, byte_class = 2 };
enum class RegexRepeat : std::int32_t { once = 0, optional = 1, zero_or_more = 2 };

struct RegexNode {
    RegexNodeKind kind = RegexNodeKind::literal;
    RegexRepeat repeat = RegexRepeat::once;
    std::uint8_t literal = 0;                     // literal nodes: the (folded) byte
    std::array<std::uint8_t, 256> byte_class{};   // byte_class nodes: 1 per member
    bool negated = false;                         // byte_class nodes: '[^...]'
};

struct CompiledRegex {
    std::string pattern;  // as the user wrote it
    std::vector<RegexNode> nodes;
    bool anchored_start = false;
    bool anchored_end = false;
    bool ignore_case = false;
};

// Throws std::invalid_argument with the user's text for a pattern outside the
// subset or longer than `max_pattern_bytes`.
CompiledRegex compile_bounded_regex(std::string_view pattern, bool ignore_case, std::uint64_t max_pattern_bytes);

// Reads the escape that starts just after a backslash at `pos`; leaves `pos`
// after it. Throws std::invalid_argument for a bad or truncated escape.
std::uint8_t parse_regex_escape(std::string_view pattern, std::size_t& pos);

// Appends the leftmost-longest, non-overlapping matches of `regex` in the
// first max_regex_input_bytes of `input` to analysis.regex_matches. The match
// cap counts the matches already there (it is per message), the step budget
// is per call; meeting either, or cutting the input, sets regex_truncated.
void run_bounded_regex(MessageAnalysis& analysis, const CompiledRegex& regex, std::string_view input,
                       std::string_view scope, std::string_view part_id, std::string_view header_name,
                       const AnalysisOptions& options);

// Compiles every --regex pattern once so a bad one is a command-line error;
// the compiler's invalid_argument leaves unchanged.
void validate_regex_patterns(const AnalysisOptions& options);

}  // namespace tarnwick
