// The arithmetic of the global run budgets. Limits are compared exactly:
// reaching a limit passes, passing it fails, and 0 means no limit.
#include <limits>
#include <stdexcept>

#include "platform/platform.h"
#include "util/util.h"

namespace tarnwick {
namespace {

void charge(std::uint64_t limit, std::uint64_t& used, std::uint64_t bytes, const char* budget_message) {
    if (limit != 0 && (limit < used || limit - used < bytes)) throw std::runtime_error(budget_message);
    if (bytes > std::numeric_limits<std::uint64_t>::max() - used) {
        throw std::runtime_error("Global byte accounting overflow");
    }
    used += bytes;
}

}  // namespace

std::int64_t steady_clock_now_ns() { return platform::steady_clock_ns(); }

std::uint64_t RunBudgetState::elapsed_ms() const {
    const std::int64_t now = clock != nullptr ? clock() : steady_clock_now_ns();
    // Computed unsigned so that a start and a reading far apart cannot overflow.
    if (now <= start_ns) return 0;
    const std::uint64_t diff = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start_ns);
    return diff / 1000000;
}

bool RunBudgetState::runtime_exhausted() const {
    return limits.max_runtime_ms != 0 && limits.max_runtime_ms < elapsed_ms();
}

void RunBudgetState::check_runtime() const {
    if (runtime_exhausted()) throw std::runtime_error(runtime_exceeded);
}

std::int64_t RunBudgetState::runtime_deadline_ns() const {
    if (limits.max_runtime_ms == 0) return 0;
    // Exhausted once more than the limit's whole milliseconds have gone by.
    const std::uint64_t after_ns = (limits.max_runtime_ms + 1) * 1000000;
    const std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t room = static_cast<std::uint64_t>(start_ns >= 0 ? latest - start_ns : latest);
    if (limits.max_runtime_ms >= std::numeric_limits<std::uint64_t>::max() / 1000000 - 1 || after_ns >= room) {
        return latest;
    }
    return start_ns + static_cast<std::int64_t>(after_ns);
}

void RunBudgetState::charge_input(std::uint64_t bytes) {
    charge(limits.max_total_input_bytes, input_bytes, bytes, "Global input-byte budget exceeded");
}

void RunBudgetState::charge_saved(std::uint64_t bytes) {
    charge(limits.max_total_saved_bytes, saved_bytes, bytes, "Global saved-byte budget exceeded");
}

}  // namespace tarnwick
