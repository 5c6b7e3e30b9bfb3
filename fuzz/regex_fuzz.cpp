// Compile and match under small limits. The input is four control bytes
// (flags, step budget, match cap, input cut), then the pattern, a NUL, and the
// text to search. A refusal must be one of the compiler's texts; a compiled
// pattern must give what a plain transcription of the search gives (a FIFO of
// states and an ordered set of visited keys), matches and flag alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"

namespace {

using namespace tarnwick;

void require(bool condition) {
    if (!condition) std::abort();
}

// Compares whole texts, so a refusal reworded or added in the compiler must be changed here too,
// or the run aborts on it.
bool known_refusal(std::string_view message) {
    static const char* const texts[] = {
        "Regex pattern cannot be empty",
        "Regex pattern exceeds configured byte limit",
        "Unsupported bounded-regex syntax; grouping, alternation, and counted repetition are not available in M3",
        "Unclosed regex character class",
        "Empty regex character class",
        "Descending range in regex character class",
        "Trailing backslash in regex",
        "Incomplete \\x escape in regex",
        "Invalid \\x escape in regex",
    };
    for (const char* text : texts)
        if (message == text) return true;
    return false;
}

// Each span is a start and a length, not a start and an end. The flag is set when the steps run
// out, when a match beyond the budget turns up, or when the input was cut.
struct Model {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    bool truncated = false;
};

// Tries each start in turn and walks breadth first over pairs of node index and input position.
// The longest end reached from a start becomes its match.
Model model_search(const CompiledRegex& regex, std::string_view input, std::uint64_t existing,
                   const AnalysisOptions& options) {
    Model model;
    // A full list still looks for the one match more that would make it cut.
    const std::uint64_t budget = existing >= options.max_regex_matches ? 0 : options.max_regex_matches - existing;
    const std::uint64_t cut = std::min<std::uint64_t>(input.size(), options.max_regex_input_bytes);
    const std::uint64_t count = regex.nodes.size();
    // Counted across all starts, not afresh for each one.
    std::uint64_t steps = 0;
    std::uint64_t start = 0;
    for (;;) {
        if (regex.anchored_start && start != 0) break;
        std::deque<std::pair<std::uint64_t, std::uint64_t>> queue{{0, start}};
        std::set<std::uint64_t> visited;
        bool found = false;
        std::uint64_t best = 0;
        while (!queue.empty()) {
            // Counted before the visited check, so a state queued twice costs two steps. Running
            // out keeps the earlier spans but drops whatever the current start had found.
            if (++steps > options.max_regex_steps) {
                model.truncated = true;
                return model;
            }
            const auto [n, p] = queue.front();
            queue.pop_front();
            // p is at most cut, so the key is unique for each pair: with cut 4, (0, 4) gives 4 and
            // (1, 0) gives 5. Skipping known pairs also bounds the walk.
            if (!visited.insert(n * (cut + 1) + p).second) continue;
            // An index one past the last node means the whole pattern has matched.
            if (n == count) {
                if (regex.anchored_end && p != cut) continue;
                // The walk goes on after a first hit, which makes the match the longest: a* on
                // "aa" reaches the ends 0, 1 and 2 and keeps 2.
                best = found ? std::max(best, p) : p;
                found = true;
                continue;
            }
            const RegexNode& node = regex.nodes[n];
            // A node that isn't `once` may match nothing, so the next node is also tried at the
            // same position.
            if (node.repeat != RegexRepeat::once) queue.emplace_back(n + 1, p);
            if (p < cut) {
                std::uint8_t b = static_cast<std::uint8_t>(input[p]);
                // Only the input byte is folded, so under ignore_case the nodes are compared with
                // lower-case letters.
                if (regex.ignore_case && b >= 'A' && b <= 'Z') b = static_cast<std::uint8_t>(b + 32);
                bool pass = false;
                if (node.kind == RegexNodeKind::any) pass = b != '\n';
                else if (node.kind == RegexNodeKind::literal) pass = b == node.literal;
                else pass = (node.byte_class[b] != 0) != node.negated;
                if (pass) {
                    // Staying on the same node allows another repetition; its way out is the skip
                    // queued above when the node is visited again.
                    if (node.repeat == RegexRepeat::zero_or_more) queue.emplace_back(n, p + 1);
                    else queue.emplace_back(n + 1, p + 1);
                }
            }
        }
        if (found) {
            // Tested before adding, so exactly `budget` matches leave the flag clear and one more
            // sets it. With a budget of 0, the first match sets it and nothing is added.
            if (model.spans.size() == budget) {
                model.truncated = true;
                return model;
            }
            model.spans.emplace_back(start, best - start);
            // Resumes at the end of a match, or one further after an empty one, which would
            // otherwise repeat forever. On "baa", a* gives (0, 0), (1, 2) and (3, 0).
            start = best > start ? best : start + 1;
        } else {
            ++start;
        }
        // start == cut still gets a try, so an empty match at the very end is found, even in empty
        // input.
        if (start > cut) break;
    }
    if (input.size() > options.max_regex_input_bytes) model.truncated = true;
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 4096) return 0;
    const bool ignore_case = (data[0] & 1) != 0;
    // Gives 0 to 3 earlier matches, which can exceed a match cap as low as 1 and so reach the zero
    // budget.
    const std::uint64_t existing = (data[0] >> 1) & 3;
    AnalysisOptions options;
    options.max_regex_steps = 1 + static_cast<std::uint64_t>(data[1]) * 16;
    options.max_regex_matches = 1 + data[2] % 16;
    // 255 lifts the limit far above the 4096 bytes accepted here, so the input isn't cut; smaller
    // values, 0 included, may cut it.
    options.max_regex_input_bytes = data[3] == 255 ? 1048576 : data[3];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::size_t split = rest.find('\0');
    // Without a NUL, split is npos and the pattern takes everything, leaving the input empty.
    const std::string_view pattern = rest.substr(0, split);
    const std::string_view input = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);

    CompiledRegex regex;
    try {
        regex = compile_bounded_regex(pattern, ignore_case, 64);
    } catch (const std::invalid_argument& refusal) {
        require(known_refusal(refusal.what()));
        return 0;
    }
    // Each node must come from at least one pattern byte.
    require(regex.pattern == pattern && regex.nodes.size() <= pattern.size());

    MessageAnalysis analysis;
    // Default entries stand for matches found earlier; the search must append after them, hence
    // the existing + i below.
    analysis.regex_matches.resize(existing);
    run_bounded_regex(analysis, regex, input, "text", "1", "", options);
    const Model model = model_search(regex, input, existing, options);
    require(analysis.regex_truncated == model.truncated);
    require(analysis.regex_matches.size() == existing + model.spans.size());
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < model.spans.size(); ++i) {
        const RegexMatch& match = analysis.regex_matches[existing + i];
        require(match.offset == model.spans[i].first && match.length == model.spans[i].second);
        // Matches may touch but not overlap.
        require(match.offset >= previous_end);
        require(match.value == input.substr(match.offset, match.length));
        require(match.pattern == pattern);
        previous_end = match.offset + match.length;
    }
    return 0;
}
