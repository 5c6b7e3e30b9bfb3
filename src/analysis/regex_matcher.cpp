// Leftmost-longest search of a compiled pattern under three limits: an input
// cut, a per-message match cap and a per-call step budget. From each start
// position the matcher walks (node, position) states breadth first; every
// state taken from the work list costs one step, a state seen before
// included, so the budget bounds time and memory alike whatever the input.
#include <algorithm>

#include "analysis/analysis.h"

namespace tarnwick {

namespace {

struct State {
    std::uint64_t node;
    std::uint64_t position;
};

// First-in, first-out work list on a power-of-two ring that doubles when full.
class StateRing {
public:
    void reset() { head_ = tail_ = 0; }
    bool empty() const { return head_ == tail_; }
    [[gnu::always_inline]] void push(State state) {
        if (tail_ - head_ == slots_.size()) [[unlikely]]
            grow();
        slots_[tail_++ & (slots_.size() - 1)] = state;
    }
    State pop() { return slots_[head_++ & (slots_.size() - 1)]; }

private:
    [[gnu::noinline]] void grow() {
        const std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
        std::vector<State> larger(size);
        const std::size_t count = tail_ - head_;
        for (std::size_t i = 0; i < count; ++i) larger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
        slots_.swap(larger);
        head_ = 0;
        tail_ = count;
    }
    std::vector<State> slots_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

// Set of state keys for patterns with too many nodes and optional nodes for
// the window below: open
// addressing with linear probing over flat arrays. A slot belongs to the current start position only when its stamp matches,
// so clearing between start positions is one increment, not a sweep.
class VisitedStates {
public:
    explicit VisitedStates(std::size_t expected) {
        std::size_t capacity = 64;
        while (capacity * 7 < expected * 10) capacity *= 2;
        allocate(capacity);
    }
    void clear() {
        count_ = 0;
        if (++stamp_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), std::uint16_t{0});
            stamp_ = 1;
        }
    }
    // True when the state was absent and is now recorded.
    bool insert(std::uint64_t node, std::uint64_t position) { return insert_key(node * states_per_node_ + position); }
    void set_states_per_node(std::uint64_t count) { states_per_node_ = count; }

private:
    bool insert_key(std::uint64_t key) {
        std::size_t slot = index(key);
        while (stamps_[slot] == stamp_) {
            if (keys_[slot] == key) return false;
            slot = (slot + 1) & mask_;
        }
        stamps_[slot] = stamp_;
        keys_[slot] = key;
        if (++count_ * 10 > keys_.size() * 7) grow();
        return true;
    }
    std::size_t index(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void allocate(std::size_t capacity) {
        keys_.assign(capacity, 0);
        stamps_.assign(capacity, 0);
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    }
    void grow() {
        std::vector<std::uint64_t> old_keys;
        std::vector<std::uint16_t> old_stamps;
        old_keys.swap(keys_);
        old_stamps.swap(stamps_);
        const std::uint16_t live = stamp_;
        allocate(old_keys.size() * 2);
        stamp_ = 1;
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_stamps[i] != live) continue;
            std::size_t slot = index(old_keys[i]);
            while (stamps_[slot] == stamp_) slot = (slot + 1) & mask_;
            stamps_[slot] = stamp_;
            keys_[slot] = old_keys[i];
        }
    }
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint16_t> stamps_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::uint16_t stamp_ = 1;
    std::size_t count_ = 0;
    std::uint64_t states_per_node_ = 1;
};

inline std::uint8_t fold(std::uint8_t byte, bool ignore_case) {
    return ignore_case && byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + 0x20) : byte;
}

inline bool passes(const RegexNode& node, std::uint8_t byte) {
    switch (node.kind) {
    case RegexNodeKind::literal: return byte == node.literal;
    case RegexNodeKind::any: return byte != 0x0A;
    case RegexNodeKind::byte_class: return (node.byte_class[byte] != 0) != node.negated;
    }
    return false;
}

// Set of states indexed directly by (position modulo a window, node). The
// work list is first in, first out, so states leave it level by level (a
// level is the number of moves from the start state). Every path to (n, p)
// makes p - start consuming moves and n - (once and optional nodes consumed)
// skips, so its levels differ only by how many optional nodes it consumed
// rather than skipped: by at most the pattern's count of optional nodes. A
// window of more positions than that never lets a state that can still come
// back share its slot with a later position. Each slot keeps the exact
// position and the start it was visited from, so a start position begins
// with one increment instead of a sweep.
class WindowStates {
public:
    static constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 16;

    // The window: the smallest power of two above the optional-node count.
    static std::uint64_t window_for(const CompiledRegex& regex) {
        std::uint64_t optional = 0;
        for (const RegexNode& node : regex.nodes) optional += node.repeat == RegexRepeat::optional ? 1 : 0;
        std::uint64_t window = 1;
        while (window <= optional) window *= 2;
        return window;
    }
    static bool fits(const CompiledRegex& regex) {
        return window_for(regex) <= kMaxSlots / (regex.nodes.size() + 1);
    }

    explicit WindowStates(const CompiledRegex& regex) : stride_(regex.nodes.size() + 1) {
        const std::uint64_t window = window_for(regex);
        mask_ = window - 1;
        positions_.assign(static_cast<std::size_t>(window * stride_), 0);
        stamps_.assign(static_cast<std::size_t>(window * stride_), 0);
    }
    void clear() {
        if (++stamp_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), 0u);
            stamp_ = 1;
        }
    }
    [[gnu::always_inline]] bool insert(std::uint64_t node, std::uint64_t position) {
        const std::size_t slot = static_cast<std::size_t>((position & mask_) * stride_ + node);
        if (stamps_[slot] == stamp_ && positions_[slot] == position) return false;
        stamps_[slot] = stamp_;
        positions_[slot] = position;
        return true;
    }

private:
    std::uint64_t stride_;
    std::uint64_t mask_ = 0;
    std::vector<std::uint64_t> positions_;
    std::vector<std::uint32_t> stamps_;
    std::uint32_t stamp_ = 0;
};

struct Span {
    std::uint64_t offset;
    std::uint64_t length;
};

// `match_limit`: a match was found beyond the budget, so the matches kept
// are not all there are.
enum class SearchEnd { normal, step_limit, match_limit };

struct Search {
    const CompiledRegex& regex;
    const std::uint8_t* bytes;
    std::uint64_t cut;
    std::uint64_t budget;     // matches this call may still add
    std::uint64_t max_steps;
    std::vector<Span> found;

    template <class Visited>
    SearchEnd run(Visited& visited) {
        const std::uint64_t node_count = regex.nodes.size();
        const bool ignore_case = regex.ignore_case;
        // A start position whose first node must consume a byte that is not
        // there costs exactly one step (its only state expands to nothing),
        // so runs of such positions are skipped with a table scan and
        // charged at once.
        const bool first_must_consume =
            !regex.anchored_start && node_count > 0 && regex.nodes[0].repeat == RegexRepeat::once;
        std::array<bool, 256> first_passes{};
        if (first_must_consume)
            for (unsigned b = 0; b < 256; ++b)
                first_passes[b] = passes(regex.nodes[0], fold(static_cast<std::uint8_t>(b), ignore_case));

        StateRing queue;
        std::uint64_t steps = 0;
        std::uint64_t start = 0;
        for (;;) {
            if (regex.anchored_start && start != 0) return SearchEnd::normal;
            if (first_must_consume) {
                std::uint64_t next = start;
                while (next < cut && !first_passes[bytes[next]]) ++next;
                // Positions start..next-1 are dead; so is `cut` itself.
                const std::uint64_t dead = next - start + (next == cut ? 1 : 0);
                if (dead > max_steps - steps) return SearchEnd::step_limit;
                steps += dead;
                if (next == cut) return SearchEnd::normal;
                start = next;
            }

            queue.reset();
            queue.push(State{0, start});
            visited.clear();
            bool matched = false;
            std::uint64_t best_end = 0;
            while (!queue.empty()) {
                if (++steps > max_steps) return SearchEnd::step_limit;
                const State state = queue.pop();
                if (!visited.insert(state.node, state.position)) continue;
                if (state.node == node_count) {
                    if (regex.anchored_end && state.position != cut) continue;
                    best_end = matched ? std::max(best_end, state.position) : state.position;
                    matched = true;
                    continue;
                }
                const RegexNode& node = regex.nodes[state.node];
                if (node.repeat != RegexRepeat::once) queue.push(State{state.node + 1, state.position});
                if (state.position < cut && passes(node, fold(bytes[state.position], ignore_case))) {
                    queue.push(node.repeat == RegexRepeat::zero_or_more ? State{state.node, state.position + 1}
                                                                        : State{state.node + 1, state.position + 1});
                }
            }
            if (matched) {
                // A full budget searches on for one more match: finding one
                // is what tells a cut list from a complete one.
                if (found.size() >= budget) return SearchEnd::match_limit;
                found.push_back(Span{start, best_end - start});
                start = best_end > start ? best_end : start + 1;
            } else {
                start += 1;
            }
            if (start > cut) return SearchEnd::normal;
        }
    }
};

}  // namespace

void run_bounded_regex(MessageAnalysis& analysis, const CompiledRegex& regex, std::string_view input,
                       std::string_view scope, std::string_view part_id, std::string_view header_name,
                       const AnalysisOptions& options) {
    const std::uint64_t existing = analysis.regex_matches.size();
    // A full list is cut only if this input holds one more match, so it is
    // still searched (for that one, under the same limits) until the cut is
    // known.
    if (existing >= options.max_regex_matches && analysis.regex_truncated) return;
    Search search{regex,
                  reinterpret_cast<const std::uint8_t*>(input.data()),
                  std::min<std::uint64_t>(input.size(), options.max_regex_input_bytes),
                  existing >= options.max_regex_matches ? 0 : options.max_regex_matches - existing,
                  options.max_regex_steps,
                  {}};
    SearchEnd end;
    if (WindowStates::fits(regex)) {
        WindowStates visited(regex);
        end = search.run(visited);
    } else {
        // Keys are node * (cut + 1) + position; the table starts small and
        // grows with what the steps allow.
        VisitedStates visited(static_cast<std::size_t>(std::min<std::uint64_t>(options.max_regex_steps, 1u << 14)));
        visited.set_states_per_node(search.cut + 1);
        end = search.run(visited);
    }

    if (end != SearchEnd::normal || input.size() > options.max_regex_input_bytes) analysis.regex_truncated = true;
    analysis.regex_matches.reserve(existing + search.found.size());
    for (const Span& span : search.found) {
        RegexMatch& match = analysis.regex_matches.emplace_back();
        match.pattern = regex.pattern;
        match.scope = std::string(scope);
        match.part_id = std::string(part_id);
        match.header_name = std::string(header_name);
        match.offset = span.offset;
        match.length = span.length;
        match.value = std::string(input.substr(span.offset, span.length));
    }
}

}  // namespace tarnwick
