/*
 * Wraps signal dispositions, the monotonic clock, the CPU affinity count and complete descriptor
 * writes for the rest of the program.
 */
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace tarnwick::platform {

void set_binary_stdio() {}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

std::int64_t steady_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed query or an empty set gives 1, never 0.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write goes on with the rest: 4 of 10 bytes taken leaves 6 at data + 4.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace tarnwick::platform
