// The Linux layer: the only room that talks to the operating system directly
// (<unistd.h>, <fcntl.h>, <sys/...>, <termios.h>, <resolv.h>). Calls return
// errno-style results; the calling room turns them into the user's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// ---- Files: read-only access for whole-file reading ----
// An owned file descriptor; every way out of a scope closes it.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;  // meaningful for regular files only
};

// Opens for reading (O_RDONLY | O_CLOEXEC | O_NOCTTY). Returns 0 or an errno
// value; a path holding a NUL byte is EINVAL, never a shorter path.
int open_read_only(const std::filesystem::path& path, FileHandle& out);
// fstat of the opened file. Returns 0 or an errno value.
int file_status(const FileHandle& file, FileStatus& out);
// Reads until `size` bytes are in or the end of the file, retrying short
// reads and EINTR. Returns the count read, or -errno.
long long read_full(const FileHandle& file, char* data, std::size_t size);

}  // namespace tarnwick::platform
