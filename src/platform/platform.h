// The Linux layer: the only room that talks to the operating system directly
// (<unistd.h>, <fcntl.h>, <sys/...>, <termios.h>, <resolv.h>). Calls return
// errno-style results; the calling room turns them into the user's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Start-up: on Windows the DLL search order is restricted to System32; there is
// no such search order here, so this succeeds without doing anything.
bool restrict_dll_search_order();
// Standard input and output are always binary here.
void set_binary_stdio();
// A closed pipe or reset peer must show up as a write error, not a signal.
void ignore_sigpipe();

std::int64_t steady_clock_ns();

// Writes all bytes to a file descriptor, retrying short writes and EINTR.
// Returns 0 or an errno value.
int write_all(int fd, const char* data, std::size_t size);
// Reads up to `size` bytes; returns the count, 0 at end, or -errno.
long read_some(int fd, char* data, std::size_t size);

}  // namespace tarnwick::platform
