#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace tarnwick::platform {

bool restrict_dll_search_order() { return true; }

void set_binary_stdio() {}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::int64_t steady_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

long read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -static_cast<long>(errno);
    }
}

}  // namespace tarnwick::platform
