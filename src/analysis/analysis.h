// Structured content analysis: HTML text and inventory, CSS selectors,
// iCalendar properties and the bounded regex engine.
#pragma once

#include <cstdint>
#include <string>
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

MessageAnalysis analyze_message(const ParsedMessage& message, const AnalysisOptions& options);

// Compiles every --regex pattern once so a bad one is a command-line error;
// the compiler's invalid_argument leaves unchanged. The bounded regex
// compiler is not built yet: until it is wired in, every pattern is accepted.
void validate_regex_patterns(const AnalysisOptions& options);

}  // namespace tarnwick
