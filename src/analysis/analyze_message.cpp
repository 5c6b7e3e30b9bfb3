// The structured and authentication analyses are not part of this build yet:
// a run that asks for one fails its records with a plain statement instead of
// writing a report that silently lacks the analysis.
#include <stdexcept>

#include "analysis/analysis.h"

namespace tarnwick {

MessageAnalysis analyze_message(const ParsedMessage&, const AnalysisOptions&) {
    throw std::runtime_error("This build lacks structured content and authentication analysis");
}

}  // namespace tarnwick
