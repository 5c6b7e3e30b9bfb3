#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace tarnwick::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int open_read_only(const std::filesystem::path& path, FileHandle& out) {
    const std::string& native = path.native();
    // open(2) would stop at an embedded NUL and open some other file.
    if (native.find('\0') != std::string::npos) return EINVAL;
    if (native.empty()) return ENOENT;
    for (;;) {
        int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            out = FileHandle(fd);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int file_status(const FileHandle& file, FileStatus& out) {
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) return errno;
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return 0;
}

long long read_full(const FileHandle& file, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(file.fd(), data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -static_cast<long long>(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

}  // namespace tarnwick::platform
