// The option-time check of the --regex patterns.
#include "analysis/analysis.h"

namespace tarnwick {

void validate_regex_patterns(const AnalysisOptions& options) {
    // Seam for the bounded regex compiler. Once it exists, each pattern of
    // options.regex, in order, is compiled here with
    // compile_bounded_regex(pattern, options.regex_ignore_case,
    // options.max_regex_pattern_bytes), the result discarded, and the first
    // invalid_argument it throws leaves this function unchanged.
    // Until then every pattern is accepted.
    static_cast<void>(options);
}

}  // namespace tarnwick
