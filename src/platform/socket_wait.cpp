#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace tarnwick::platform {

namespace {

// The stop of the current thread's innermost WaitStopScope, if any.
thread_local const WaitStop* thread_stop = nullptr;
// The current thread's innermost WaitDeadlineScope, if any.
thread_local const WaitDeadlineScope* thread_deadline = nullptr;

// How often a wait looks at a stop that has no descriptor.
constexpr int stop_look_ms = 20;

// Whole milliseconds, rounded up, from `now` until `until` (steady_clock_ns).
int ms_until(std::int64_t now, std::int64_t until) {
    if (now >= until) return 0;
    return static_cast<int>(std::min<std::int64_t>((until - now + 999999) / 1000000, INT_MAX));
}

}  // namespace

WaitStop::WaitStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WaitStop::request() {
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_.valid()) {
        // Never read: the counter stays above zero, so every later wait sees
        // it as well.
        const std::uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
}

bool WaitStop::requested() const { return requested_.load(std::memory_order_acquire); }

WaitStopScope::WaitStopScope(const WaitStop& stop) : previous_(thread_stop) { thread_stop = &stop; }

WaitStopScope::~WaitStopScope() { thread_stop = previous_; }

bool wait_stop_requested() { return thread_stop != nullptr && thread_stop->requested(); }

WaitDeadlineScope::WaitDeadlineScope(std::int64_t deadline_ns, std::string message)
    : deadline_ns_(deadline_ns), message_(std::move(message)), previous_(thread_deadline) {
    thread_deadline = this;
}

WaitDeadlineScope::~WaitDeadlineScope() { thread_deadline = previous_; }

void WaitDeadlineScope::expire() const { throw std::runtime_error(message_); }

bool wait_deadline_passed() { return thread_deadline != nullptr && steady_clock_ns() >= thread_deadline->deadline_ns(); }

void check_wait_deadline() {
    if (wait_deadline_passed()) thread_deadline->expire();
}

bool waits_are_bounded() { return thread_stop != nullptr || thread_deadline != nullptr; }

SocketReady wait_socket(int socket, bool want_write, int timeout_ms) {
    const WaitStop* const stop = thread_stop;
    const WaitDeadlineScope* const bound = thread_deadline;
    pollfd entries[2]{};
    entries[0].fd = socket;
    entries[0].events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    nfds_t count = 1;
    if (stop != nullptr && stop->descriptor() >= 0) {
        entries[1].fd = stop->descriptor();
        entries[1].events = POLLIN;
        count = 2;
    }
    const std::int64_t deadline = timeout_ms < 0 ? 0 : steady_clock_ns() + std::int64_t{timeout_ms} * 1000000;
    for (;;) {
        SocketReady ready;
        if (stop != nullptr && stop->requested()) {
            ready.stopped = true;
            return ready;
        }
        int left = timeout_ms;
        const std::int64_t now = steady_clock_ns();
        if (timeout_ms >= 0) left = ms_until(now, deadline);
        // The run's deadline cuts the wait short; reached with nothing
        // ready, it ends the wait with its error.
        bool bounded = false;
        if (bound != nullptr) {
            const int to_bound = ms_until(now, bound->deadline_ns());
            if (left < 0 || to_bound <= left) {
                left = to_bound;
                bounded = true;
            }
        }
        const bool looks = stop != nullptr && count == 1 && (left < 0 || left > stop_look_ms);
        const int result = ::poll(entries, count, looks ? stop_look_ms : left);
        if (result < 0 && errno == EINTR) continue;
        if (result == 0 && bounded && steady_clock_ns() >= bound->deadline_ns()) bound->expire();
        if (result == 0 && (looks || bounded)) continue;
        if (result > 0 && count == 2 && entries[1].revents != 0) continue;  // the stop: seen at the top
        if (result > 0) {
            // A hang-up or an error is for the read to report.
            ready.readable = (entries[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
            ready.writable = (entries[0].revents & POLLOUT) != 0;
        } else if (result < 0) {
            ready.readable = true;
        }
        return ready;
    }
}

}  // namespace tarnwick::platform
