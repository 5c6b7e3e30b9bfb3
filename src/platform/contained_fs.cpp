// Directory-descriptor operations behind the contained output writer. Every
// name handed to the kernel here is either resolved by openat2 with links
// forbidden, or is a single path element opened with O_NOFOLLOW relative to a
// directory we already hold, so a symbolic link is never followed.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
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
                if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
                    return {WalkStop::special, ENOTDIR, i};
                }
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
        case WalkStop::special:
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

constexpr std::size_t kTempNameBytes = 30;  // ".tarnwick-" + 16 hex digits + ".tmp"

void random_temp_name(char (&name)[kTempNameBytes + 1]) {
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
    static const char prefix[] = ".tarnwick-";
    std::size_t at = 0;
    for (const char c : std::string_view(prefix)) name[at++] = c;
    for (unsigned char byte : random) {
        name[at++] = hex[byte >> 4];
        name[at++] = hex[byte & 15];
    }
    for (const char c : std::string_view(".tmp")) name[at++] = c;
    name[at] = '\0';
}

constexpr int kTempAttempts = 16;

// The hidden names that exist while the program runs: a named file written
// where the file system has no unnamed ones, or content about to replace a
// file. A signal that ends the program removes them first; that is all the
// handler does, so it touches nothing but these slots (async-signal-safe).
struct NameSlot {
    std::atomic<int> dir{-1};
    char name[kTempNameBytes + 1] = {};
};
constexpr std::size_t kNameSlots = 64;
NameSlot g_names[kNameSlots];

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous_actions[std::size(kCleanedSignals)]{};

extern "C" void remove_hidden_names_on_signal(int signal_number) {
    const int saved_errno = errno;
    for (NameSlot& slot : g_names) {
        const int dir = slot.dir.load(std::memory_order_acquire);
        if (dir >= 0) ::unlinkat(dir, slot.name, 0);
    }
    // What the signal did before (it ends the program): delivered again as
    // soon as this handler returns.
    for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i)
        if (kCleanedSignals[i] == signal_number) ::sigaction(signal_number, &g_previous_actions[i], nullptr);
    ::raise(signal_number);
    errno = saved_errno;
}

void install_name_cleanup() {
    static const bool installed = [] {
        for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i) {
            struct sigaction previous{};
            if (::sigaction(kCleanedSignals[i], nullptr, &previous) != 0) continue;
            // Only where the signal ends the program as it is: an ignored or
            // handled signal keeps what it does.
            if ((previous.sa_flags & SA_SIGINFO) || previous.sa_handler != SIG_DFL) continue;
            struct sigaction action{};
            action.sa_handler = remove_hidden_names_on_signal;
            sigemptyset(&action.sa_mask);
            for (int other : kCleanedSignals) sigaddset(&action.sa_mask, other);
            ::sigaction(kCleanedSignals[i], &action, &g_previous_actions[i]);
        }
        return true;
    }();
    (void)installed;
}

// A slot for `name` in `dir`, or -1 when all are taken (the name is then
// only removed by the normal paths).
int hold_name(int dir, const char* name) {
    install_name_cleanup();
    for (std::size_t i = 0; i < kNameSlots; ++i) {
        int expected = -1;
        // -2 reserves the slot while its name is copied in.
        if (!g_names[i].dir.compare_exchange_strong(expected, -2, std::memory_order_acq_rel)) continue;
        std::size_t at = 0;
        for (; name[at] != '\0' && at < kTempNameBytes; ++at) g_names[i].name[at] = name[at];
        g_names[i].name[at] = '\0';
        g_names[i].dir.store(dir, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void let_go_of_name(int slot) {
    if (slot >= 0) g_names[slot].dir.store(-1, std::memory_order_release);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int link_descriptor(int fd, int dir, const char* name) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH on older kernels; the /proc
    // link works for everyone else.
    if (!means_no_links(errno)) return errno;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    // No /proc either, or a file system without links: the descriptor
    // cannot be linked at all.
    if (means_no_links(errno)) return kCannotLinkDescriptor;
    return errno;
}

}  // namespace

bool means_no_links(int error) {
    switch (error) {
    case ENOSYS:      // a FUSE daemon without a link operation
    case EOPNOTSUPP:  // ENOTSUP too: links of this kind not supported
    case EMLINK:      // no (more) links to this file
    case EPERM:       // no hard links on this file system, or no right to link a descriptor
    case ENOENT:      // no /proc to link a descriptor through
    case EINVAL:      // no AT_EMPTY_PATH
        return true;
    default:
        return false;
    }
}

bool means_no_rename_flag(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

StagedFile::~StagedFile() { discard(); }

void StagedFile::forget_name() {
    let_go_of_name(slot_);
    slot_ = -1;
    temp_name_.clear();
}

void StagedFile::discard() {
    // A replacement never kept is undone: the existing file gets its name back.
    undo_replacement();
    if (!temp_name_.empty()) {
        // Only the file written here goes: a name swapped meanwhile holds
        // someone else's.
        struct stat mine {};
        struct stat named {};
        if (!fd_.valid() || (::fstat(fd_.get(), &mine) == 0 &&
                             ::fstatat(dir_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                             same_file(mine, named))) {
            ::unlinkat(dir_, temp_name_.c_str(), 0);
        }
        forget_name();
    }
    fd_.close();
}

int StagedFile::create_named(int dir, unsigned mode) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        char name[kTempNameBytes + 1];
        random_temp_name(name);
        // Held before it exists, so that no moment passes with a name a
        // signal would leave behind.
        const int slot = hold_name(dir, name);
        int fd = ::openat(dir, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = UniqueFd(fd);
            temp_name_ = name;
            slot_ = slot;
            return 0;
        }
        const int error = errno;
        let_go_of_name(slot);
        if (error != EEXIST && error != EINTR) return error;
    }
    return EEXIST;
}

int StagedFile::create(int dir, unsigned mode, bool allow_unnamed, bool allow_named) {
    discard();
    dir_ = dir;
    unnamed_ = false;
    if (allow_unnamed) {
        // Read and write: content that cannot be linked can still be copied.
        int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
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
    return create_named(dir, mode);
}

int StagedFile::write(const char* data, std::size_t size) {
    // One write(2) moves at most about 2 GiB; write_all continues short writes.
    return write_all(fd_.get(), data, size);
}

int StagedFile::name_by_copy() {
    if (!unnamed_) return 0;
    StagedFile copy;
    if (int error = copy.create_named(dir_, 0666)) return error;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    if (::fchmod(copy.fd_.get(), st.st_mode & 07777) != 0) return errno;
    std::string buffer(std::size_t{1} << 20, '\0');
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        if (int error = copy.write(buffer.data(), static_cast<std::size_t>(n))) return error;
        offset += n;
    }
    fd_ = std::move(copy.fd_);
    temp_name_ = std::move(copy.temp_name_);
    slot_ = copy.slot_;
    copy.slot_ = -1;
    copy.temp_name_.clear();
    unnamed_ = false;
    return 0;
}

int StagedFile::check_name(bool& same) const {
    same = true;
    if (temp_name_.empty()) return 0;
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd_.get(), &mine) != 0) return errno;
    same = ::fstatat(dir_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named);
    return 0;
}

int StagedFile::holds_name(const std::string& name, bool& same) const {
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd_.get(), &mine) != 0) return errno;
    same = ::fstatat(dir_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named);
    return 0;
}

int StagedFile::link_as(const std::string& name) {
    int error = link_descriptor(fd_.get(), dir_, name.c_str());
    if (error == kCannotLinkDescriptor && !temp_name_.empty()) {
        // Only by its name, then: the name must still be this file, just
        // before the move and just after it.
        bool same = false;
        if (int check = check_name(same)) return check;
        if (!same) return kNameSwapped;
        if (::renameat2(dir_, temp_name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) {
            if (!means_no_rename_flag(errno)) return errno;
            // No renameat2 flags either (a FUSE daemon without them): the
            // name must be free just before the plain rename.
            struct stat taken {};
            if (::fstatat(dir_, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
            if (errno != ENOENT) return errno;
            if (::renameat(dir_, temp_name_.c_str(), dir_, name.c_str()) != 0) return errno;
        }
        forget_name();
        return moved_here(name);
    }
    if (error != 0) return error;
    // The content has its name; the hidden one it was written under goes.
    discard_name();
    return 0;
}

void StagedFile::discard_name() {
    if (temp_name_.empty()) return;
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd_.get(), &mine) == 0 && ::fstatat(dir_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(mine, named)) {
        ::unlinkat(dir_, temp_name_.c_str(), 0);
    }
    forget_name();
}

int StagedFile::replace(const std::string& name) {
    if (temp_name_.empty()) {
        // A name for the moment of the rename only, linked from the
        // descriptor: whatever the rename then moves, it was this file a
        // moment before.
        for (int attempt = 0;; ++attempt) {
            if (attempt == kTempAttempts) return EEXIST;
            char hidden[kTempNameBytes + 1];
            random_temp_name(hidden);
            const int slot = hold_name(dir_, hidden);
            const int error = link_descriptor(fd_.get(), dir_, hidden);
            if (error == 0) {
                temp_name_ = hidden;
                slot_ = slot;
                break;
            }
            let_go_of_name(slot);
            if (error != EEXIST) return error;
        }
    }
    bool same = false;
    if (int check = check_name(same)) return check;
    if (!same) return kNameSwapped;
    // Exchanged, the file replaced stays under the hidden name until the
    // checks after the move have passed, and is given its name back when
    // they fail: a failed write never loses it.
    // Known by its identity, for the undo after a late close error too.
    ObjectIdentity mine;
    if (int error = object_identity(fd_.get(), mine)) return error;
    int exchanged = ::renameat2(dir_, temp_name_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE);
    bool nothing_there = false;
    if (exchanged != 0 && errno == ENOENT) {
        // Nothing to replace after all: the content is moved to a name that
        // nothing holds, or exchanged with what took it meanwhile.
        nothing_there = true;
        if (::renameat2(dir_, temp_name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) {
            forget_name();
            return moved_here(name);
        }
        if (errno == EEXIST) {
            nothing_there = false;
            exchanged = ::renameat2(dir_, temp_name_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE);
        }
    }
    if (exchanged == 0) {
        exchanged_name_ = name;
        exchanged_ = mine;
        if (int check = holds_name(name, same)) {
            undo_replacement();
            return check;
        }
        if (same) return 0;
        // The hidden name was swapped between the check and the move: what
        // the exchange put under the target's name goes back where it was.
        undo_replacement();
        return kNameSwapped;
    }
    if (!means_no_rename_flag(errno)) return errno;
    if (::renameat(dir_, temp_name_.c_str(), dir_, name.c_str()) != 0) return errno;
    forget_name();
    replaced_for_good_ = !nothing_there;
    return moved_here(name);
}

void StagedFile::keep_replacement() {
    if (exchanged_name_.empty()) return;
    exchanged_name_.clear();
    // The hidden name holds the file replaced, unless it was swapped: only
    // a name that is no longer this file's own is removed.
    struct stat named {};
    if (::fstatat(dir_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        (static_cast<std::uint64_t>(named.st_dev) != exchanged_.device ||
         static_cast<std::uint64_t>(named.st_ino) != exchanged_.inode)) {
        ::unlinkat(dir_, temp_name_.c_str(), 0);
    }
    forget_name();
}

void StagedFile::undo_replacement() {
    if (exchanged_name_.empty()) return;
    // Exchanged back: the target's name holds what it held before, and the
    // hidden name what the exchange gave it, removed when that is this file.
    ::renameat2(dir_, exchanged_name_.c_str(), dir_, temp_name_.c_str(), RENAME_EXCHANGE);
    exchanged_name_.clear();
    remove_entry_if_same(dir_, temp_name_, exchanged_);
    forget_name();
}

int StagedFile::moved_here(const std::string& name) {
    // The hidden name may have been swapped between the check and the
    // move: what now holds the target's name must be this file, or it is
    // taken away again.
    bool same = false;
    if (int check = holds_name(name, same)) return check;
    if (same) return 0;
    ::unlinkat(dir_, name.c_str(), 0);
    return kNameSwapped;
}

void StagedFile::move_to(int dir) { dir_ = dir; }

}  // namespace tarnwick::platform
