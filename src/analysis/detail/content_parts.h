// What the analysis driver calls for the HTML, CSS selector and iCalendar
// analyses. Private to the analysis room.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"

namespace tarnwick {

// False while the HTML, CSS and calendar analyses are not in this build: the
// driver then refuses a record that asks for one of them instead of
// reporting it empty. Set it once the three functions below are real.
inline constexpr bool kContentAnalysesBuilt = false;

// One compiled --css selector.
struct CompiledCssSelector {
    std::string selector;
};

// Throws std::invalid_argument with the user's text for a selector it does
// not accept.
CompiledCssSelector compile_css_selector(std::string_view selector);

// Both read the part's presentation text `text`, never its decoded bytes.
HtmlPartResult analyze_html_part(const MimePart& part, const AnalysisOptions& options,
                                 const std::vector<CompiledCssSelector>& selectors);
CalendarPartResult analyze_calendar_part(const MimePart& part, const AnalysisOptions& options);

}  // namespace tarnwick
