// The per-message analysis driver: compiles the run's selectors and patterns
// for this message, visits the parts in pre-order, then the top-level header
// fields, then hands the message to the authentication analysis.
#include <stdexcept>

#include "analysis/analysis.h"
#include "analysis/detail/content_parts.h"

namespace tarnwick {

namespace {

// Collects the results of all requested analyses in one MessageAnalysis. Selectors and patterns
// are compiled before the parts are walked, so a malformed one throws before any content is
// analyzed. All regex runs append to the same record, which lets the match cap span parts and
// header fields, and they share its regex_truncated flag, which becomes a single warning at the
// end.
constexpr const char* kRegexLimitWarning =
    "Regex extraction reached a configured input, match, or execution-step limit";

// The headers scope yields false for both kinds of part, leaving those patterns to the header
// loop.
bool scans_parts(RegexScope scope, bool html) {
    if (scope == RegexScope::all) return true;
    return html ? scope == RegexScope::html : scope == RegexScope::text;
}

}  // namespace

MessageAnalysis analyze_message(const ParsedMessage& message, const AnalysisOptions& options) {
    MessageAnalysis analysis;
    if (!options.any()) return analysis;

    std::vector<CompiledCssSelector> selectors;
    selectors.reserve(options.css.size());
    for (const std::string& selector : options.css) selectors.push_back(compile_css_selector(selector));

    std::vector<CompiledRegex> patterns;
    patterns.reserve(options.regex.size());
    for (const std::string& pattern : options.regex)
        patterns.push_back(compile_bounded_regex(pattern, options.regex_ignore_case, options.max_regex_pattern_bytes));

    std::vector<const MimePart*> parts;
    flatten_mime_parts(message.root, parts);
    // A selector alone is enough to have HTML parts analyzed, even with both HTML options off.
    const bool html_analysis = options.html_text || options.html_inventory || !selectors.empty();
    for (const MimePart* part : parts) {
        const std::string& media_type = part->content_type.value;
        const bool html = iequals(media_type, "text/html");
        if (html && html_analysis) analysis.html_parts.push_back(analyze_html_part(*part, options, selectors));
        if (options.calendar && is_calendar(*part)) analysis.calendar_parts.push_back(analyze_calendar_part(*part, options));
        // Placed after the HTML and calendar steps so that they still run when there are no
        // patterns.
        if (patterns.empty()) continue;
        // A text/calendar part passes this test too, so it can be both read as a calendar and
        // scanned under the "text" label.
        if (!html && !istarts_with(media_type, "text/")) continue;
        if (!scans_parts(options.regex_scope, html)) continue;
        const std::string_view label = html ? "html" : "text";
        for (const CompiledRegex& regex : patterns)
            run_bounded_regex(analysis, regex, part->text, label, part->id, "", options);
    }

    if (!patterns.empty() && (options.regex_scope == RegexScope::headers || options.regex_scope == RegexScope::all)) {
        for (const HeaderField& field : message.headers)
            for (const CompiledRegex& regex : patterns)
                run_bounded_regex(analysis, regex, field.value, "header", "", field.name, options);
    }

    if (options.auth.any()) {
        analysis.authentication = analyze_authentication(message, options.auth);
        analysis.authentication_enabled = true;
    }

    // Tested once all runs are over, so several runs that hit a limit still add one warning.
    if (analysis.regex_truncated) analysis.warnings.emplace_back(kRegexLimitWarning);
    return analysis;
}

}  // namespace tarnwick
