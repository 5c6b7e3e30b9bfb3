#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace tarnwick::platform {

SocketReady wait_socket(int socket, bool want_write, int timeout_ms) {
    pollfd entry{};
    entry.fd = socket;
    entry.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    const std::int64_t deadline = timeout_ms < 0 ? 0 : steady_clock_ns() + std::int64_t{timeout_ms} * 1000000;
    for (;;) {
        int left = timeout_ms;
        if (timeout_ms >= 0) {
            const std::int64_t now = steady_clock_ns();
            left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
        }
        const int result = ::poll(&entry, 1, left);
        if (result < 0 && errno == EINTR) continue;
        SocketReady ready;
        if (result > 0) {
            // A hang-up or an error is for the read to report.
            ready.readable = (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
            ready.writable = (entry.revents & POLLOUT) != 0;
        } else if (result < 0) {
            ready.readable = true;
        }
        return ready;
    }
}

}  // namespace tarnwick::platform
