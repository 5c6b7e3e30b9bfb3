// Stand-ins for the HTML, CSS selector and calendar analyses until they are
// built; the driver refuses to call them (kContentAnalysesBuilt is false).
#include <stdexcept>

#include "analysis/detail/content_parts.h"

namespace tarnwick {

namespace {
[[noreturn]] void lacking() {
    throw std::runtime_error("This build lacks structured content and authentication analysis");
}
}  // namespace

CompiledCssSelector compile_css_selector(std::string_view) { lacking(); }
HtmlPartResult analyze_html_part(const MimePart&, const AnalysisOptions&, const std::vector<CompiledCssSelector>&) {
    lacking();
}
CalendarPartResult analyze_calendar_part(const MimePart&, const AnalysisOptions&) { lacking(); }

}  // namespace tarnwick
