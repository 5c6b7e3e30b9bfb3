// The analysis of one text/html part: visible text, links, images and the
// elements the compiled --css selectors match.
#pragma once

#include <vector>

#include "analysis/analysis.h"
#include "analysis/detail/css_selectors.h"

namespace tarnwick {

HtmlPartResult analyze_html_part(const MimePart& part, const AnalysisOptions& options,
                                 const std::vector<CompiledCssSelector>& selectors);

}  // namespace tarnwick
