// The descriptor owner and read-only file access.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/platform.h"

namespace tarnwick::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { close(); }

std::uint64_t descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_descriptor_count() {
    DIR* listing = ::opendir("/proc/self/fd");
    // Without /proc: the standard streams and a few more.
    if (listing == nullptr) return 16;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    return count > 0 ? count - 1 : 0;  // less the listing's own
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    int fd = release();
    // The descriptor is gone even when close() reports an error, so it is
    // never retried (a retry could close a descriptor reused by someone else).
    if (::close(fd) != 0) return errno;
    return 0;
}

namespace {

int open_path(const std::filesystem::path& path, int flags, UniqueFd& out) {
    const std::string& native = path.native();
    // open(2) would stop at an embedded NUL and open some other file.
    if (native.find('\0') != std::string::npos) return EINVAL;
    if (native.empty()) return ENOENT;
    for (;;) {
        int fd = ::open(native.c_str(), flags);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int open_read_only(const std::filesystem::path& path, UniqueFd& out) {
    return open_path(path, O_RDONLY | O_CLOEXEC | O_NOCTTY, out);
}

int open_input(const std::filesystem::path& path, UniqueFd& out) {
    if (!waits_are_bounded()) return open_read_only(path, out);
    UniqueFd fd;
    if (const int error = open_path(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, fd)) return error;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return errno;
    // A FIFO opened without waiting reads as ended until a writer comes:
    // the first bytes, or a writer's close, are waited for here.
    if (S_ISFIFO(st.st_mode)) (void)wait_socket(fd.get(), false, -1);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    out = std::move(fd);
    return 0;
}

int open_directory(const std::filesystem::path& path, UniqueFd& out) {
    return open_path(path, O_PATH | O_DIRECTORY | O_CLOEXEC, out);
}

int file_status(int fd, FileStatus& out) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return 0;
}

int read_some(int fd, char* data, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int read_full(int fd, char* data, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace tarnwick::platform
