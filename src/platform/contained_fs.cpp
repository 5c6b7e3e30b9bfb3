// Directory-descriptor operations behind the contained output writer. Every
// name handed to the kernel here is either resolved by openat2 with links
// forbidden, or is a single path element opened with O_NOFOLLOW relative to a
// directory we already hold, so a symbolic link is never followed.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnwick::platform {

namespace {

constexpr unsigned long long kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// -1 with errno set, like the other system calls.
int call_openat2(int dir, const char* path, unsigned long long flags, unsigned long long resolve) {
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        // EAGAIN: a concurrent rename disturbed the lookup; it is safe to retry.
        if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<int>(fd);
    }
}

std::string join_elements(const std::vector<std::string>& elements) {
    std::string joined;
    for (const std::string& element : elements) {
        if (!joined.empty()) joined += '/';
        joined += element;
    }
    return joined;
}

int open_element(int dir, const std::string& name) {
    for (;;) {
        int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        return fd;
    }
}

// Element by element from `start`: each element is one name opened with
// O_NOFOLLOW in the directory reached so far, so a link at any position is
// opened as itself (and refused) instead of being followed. A missing element
// is made with mkdirat in its parent's descriptor and then opened the same
// way, so a link put in its place after the mkdirat is refused too.
WalkResult walk(int start, const std::vector<std::string>& elements, bool beneath, bool create,
                UniqueFd& out) {
    UniqueFd current(open_element(start, "."));
    if (!current.valid()) return {WalkStop::open, errno, 0};
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string& name = elements[i];
        if (name.empty() || name == ".") continue;
        if (beneath && (name == ".." || name.find('/') != std::string::npos)) {
            return {WalkStop::escape, EXDEV, i};
        }
        int fd = open_element(current.get(), name);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return {WalkStop::create, errno, i};
            }
            fd = open_element(current.get(), name);
        }
        if (fd < 0) {
            int error = errno;
            struct stat st {};
            if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return {WalkStop::link, ELOOP, i};
                // Something other than a directory holds the name: the
                // directory cannot be made there.
                if (!S_ISDIR(st.st_mode)) return {WalkStop::create, ENOTDIR, i};
            }
            return {error == ENOENT ? WalkStop::create : WalkStop::open, error, i};
        }
        current = UniqueFd(fd);
    }
    out = std::move(current);
    return {};
}

}  // namespace

WalkResult open_directory_path(bool absolute, const std::vector<std::string>& elements, bool create,
                               bool use_openat2, UniqueFd& out) {
    UniqueFd start(open_element(AT_FDCWD, absolute ? "/" : "."));
    if (!start.valid()) return {WalkStop::open, errno, 0};
    if (use_openat2) {
        std::string joined = (absolute ? "/" : "") + join_elements(elements);
        if (joined.empty()) joined = ".";
        int fd = call_openat2(AT_FDCWD, joined.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, kNoLinks);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return {};
        }
        // Any refusal (a link, a missing element, ENOSYS on an older kernel)
        // is taken by the walk, which also creates and names the element.
    }
    return walk(start.get(), elements, false, create, out);
}

WalkResult open_directory_beneath(int base, const std::vector<std::string>& elements, bool create,
                                  bool use_openat2, UniqueFd& out) {
    if (use_openat2) {
        std::string joined = join_elements(elements);
        if (joined.empty()) joined = ".";
        int fd = call_openat2(base, joined.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_BENEATH | kNoLinks);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return {};
        }
        if (errno == EXDEV) return {WalkStop::escape, EXDEV, 0};
    }
    return walk(base, elements, true, create, out);
}

namespace {

// Kernels before 5.6 have no openat2, and some sandboxes refuse it; once it is
// known to be missing every later open takes the walk at once.
std::atomic<bool> openat2_missing{false};

int open_last(int dir, const char* name, int flags) {
    for (;;) {
        int fd = ::openat(dir, name, flags);
        if (fd < 0 && errno == EINTR) continue;
        return fd < 0 ? -errno : fd;
    }
}

}  // namespace

int open_beneath(int base, std::string_view relative, bool directory, bool use_openat2, UniqueFd& out) {
    if (relative.find('\0') != std::string_view::npos) return EINVAL;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    if (use_openat2 && !openat2_missing.load(std::memory_order_relaxed)) {
        int fd = call_openat2(base, path.c_str(), static_cast<unsigned long long>(flags), RESOLVE_BENEATH | kNoLinks);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return 0;
        }
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return errno;
        if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    }
    // The directories on the way by the contained writer's walk, the last
    // name by one O_NOFOLLOW open in the directory the walk reached.
    std::vector<std::string> elements;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        elements.emplace_back(path, start, end - start);
        start = end + 1;
    }
    std::string last = std::move(elements.back());
    elements.pop_back();
    if (last.empty()) last = ".";
    if (last == "..") return EXDEV;
    UniqueFd parent;
    const WalkResult walked = walk(base, elements, true, false, parent);
    switch (walked.stop) {
        case WalkStop::none: break;
        case WalkStop::link: return ELOOP;
        case WalkStop::escape: return EXDEV;
        case WalkStop::create:
        case WalkStop::open: return walked.error != 0 ? walked.error : ENOENT;
    }
    const int fd = open_last(parent.get(), last.c_str(), flags);
    if (fd < 0) return -fd;
    out = UniqueFd(fd);
    return 0;
}

int inspect_entry(int dir, const std::string& name, EntryInfo& out) {
    struct stat st {};
    out = EntryInfo{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        return errno;
    }
    if (S_ISREG(st.st_mode)) {
        out.type = EntryType::regular;
    } else if (S_ISDIR(st.st_mode)) {
        out.type = EntryType::directory;
    } else if (S_ISLNK(st.st_mode)) {
        out.type = EntryType::symlink;
    } else {
        out.type = EntryType::other;
    }
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    return 0;
}

int check_writable(int dir, const std::string& name) {
    if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

int same_object(int a, int b, bool& same) {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return errno;
    same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return 0;
}

int object_identity(int fd, ObjectIdentity& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

int remove_entry_if_same(int dir, const std::string& name, const ObjectIdentity& identity) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (static_cast<std::uint64_t>(st.st_dev) != identity.device ||
        static_cast<std::uint64_t>(st.st_ino) != identity.inode) {
        return 0;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

int descriptor_path(int fd, std::string& out) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(512, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            out = std::move(buffer);
            return 0;
        }
        if (buffer.size() >= 65536) return ENAMETOOLONG;
        buffer.resize(buffer.size() * 4);
    }
}

// ---- StagedFile ----

namespace {

std::string random_temp_name() {
    unsigned char random[8] = {};
    std::size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source: the exclusive create still keeps names
            // apart, the retry loop just needs more turns.
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name = ".tarnwick-";
    for (unsigned char byte : random) {
        name += hex[byte >> 4];
        name += hex[byte & 15];
    }
    name += ".tmp";
    return name;
}

constexpr int kTempAttempts = 16;

}  // namespace

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    fd_.close();
    if (!temp_name_.empty()) {
        ::unlinkat(dir_, temp_name_.c_str(), 0);
        temp_name_.clear();
    }
}

int StagedFile::create(int dir, unsigned mode, bool allow_unnamed, bool allow_named) {
    discard();
    dir_ = dir;
    unnamed_ = false;
    if (allow_unnamed) {
        int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = UniqueFd(fd);
            unnamed_ = true;
            return 0;
        }
        // File systems without O_TMPFILE answer EOPNOTSUPP (EISDIR on old
        // kernels that read the flag as O_DIRECTORY); they get a named file.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    if (!allow_named) return EOPNOTSUPP;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string name = random_temp_name();
        int fd = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = UniqueFd(fd);
            temp_name_ = std::move(name);
            return 0;
        }
        if (errno != EEXIST && errno != EINTR) return errno;
    }
    return EEXIST;
}

int StagedFile::write(const char* data, std::size_t size) {
    // One write(2) moves at most about 2 GiB; write_all continues short writes.
    return write_all(fd_.get(), data, size);
}

int StagedFile::link_temporary() {
    std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string name = random_temp_name();
        int rc = ::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH);
        // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link works for
        // everyone else.
        if (rc != 0 && (errno == ENOENT || errno == EPERM)) {
            rc = ::linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (rc == 0) {
            temp_name_ = std::move(name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int StagedFile::name_temporary() {
    if (!unnamed_ || !temp_name_.empty()) return 0;
    return link_temporary();
}

int StagedFile::check_temporary_name(bool& same) const {
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd_.get(), &mine) != 0) return errno;
    same = ::fstatat(dir_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
           mine.st_ino == named.st_ino;
    return 0;
}

int StagedFile::commit(const std::string& name, bool replace) {
    if (temp_name_.empty()) return EBADF;
    if (replace) {
        if (::renameat(dir_, temp_name_.c_str(), dir_, name.c_str()) != 0) return errno;
    } else if (::renameat2(dir_, temp_name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // No RENAME_NOREPLACE on this file system: linkat refuses an
        // existing name just as atomically.
        if (::linkat(dir_, temp_name_.c_str(), dir_, name.c_str(), 0) != 0) return errno;
        ::unlinkat(dir_, temp_name_.c_str(), 0);
    }
    temp_name_.clear();
    return 0;
}

int StagedFile::move_to(int dir) {
    if (temp_name_.empty()) {
        // Nothing names the content yet: it is linked into `dir` when it is
        // named, which fails with EXDEV there if it must.
        dir_ = dir;
        return 0;
    }
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string name = random_temp_name();
        int rc = ::renameat2(dir_, temp_name_.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE here: a link refuses an existing name too.
            rc = ::linkat(dir_, temp_name_.c_str(), dir, name.c_str(), 0);
            if (rc == 0) ::unlinkat(dir_, temp_name_.c_str(), 0);
        }
        if (rc == 0) {
            dir_ = dir;
            temp_name_ = std::move(name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

}  // namespace tarnwick::platform
