#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace tarnwick::platform {

namespace {

// The stop of the current thread's innermost WaitStopScope, if any.
thread_local const WaitStop* thread_stop = nullptr;

// How often a wait looks at a stop that has no descriptor.
constexpr int stop_look_ms = 20;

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

SocketReady wait_socket(int socket, bool want_write, int timeout_ms) {
    const WaitStop* const stop = thread_stop;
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
        if (timeout_ms >= 0) {
            const std::int64_t now = steady_clock_ns();
            left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
        }
        const bool looks = stop != nullptr && count == 1 && (left < 0 || left > stop_look_ms);
        const int result = ::poll(entries, count, looks ? stop_look_ms : left);
        if (result < 0 && errno == EINTR) continue;
        if (result == 0 && looks) continue;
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
