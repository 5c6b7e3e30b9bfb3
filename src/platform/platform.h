// The Linux layer: the only room that talks to the operating system directly
// (<unistd.h>, <fcntl.h>, <sys/...>, <termios.h>, <resolv.h>).
//
// One convention for every call that can fail: it returns 0 or the errno
// value of the failure, and hands its results back through its last
// parameters. The calling room turns the errno into the user's message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// Standard input and output are always binary here.
void set_binary_stdio();
// A closed pipe or reset peer must show up as a write error, not a signal.
void ignore_sigpipe();
// A write past the file size limit (ulimit -f) must fail with EFBIG, as any
// failed write, rather than end the process by SIGXFSZ.
void ignore_file_size_signal();

std::int64_t steady_clock_ns();

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

// What a socket is ready for after wait_socket.
struct SocketReady {
    bool readable = false;  // or closed, or in error: a read says which
    bool writable = false;
    bool stopped = false;   // the wait ended for this thread's WaitStop
};
// Waits until `socket` (any descriptor poll(2) takes: a pipe, a FIFO) can be
// read, or also written when `want_write`, for at most `timeout_ms`
// (negative: no limit), or until the stop of this thread's WaitStopScope is
// requested. All false: the time ran out.
SocketReady wait_socket(int socket, bool want_write, int timeout_ms);


// Owns one file descriptor; every way out of a scope closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the result of close(): 0 or errno.
    int close();

private:
    int fd_ = -1;
};

// A stop that ends the waits of another thread: once requested, every
// wait_socket of a thread inside a WaitStopScope for it returns at once
// with `stopped`, whatever it waits for. Safe to use from any thread; it
// must outlive every scope for it.
class WaitStop {
public:
    WaitStop();
    WaitStop(const WaitStop&) = delete;
    WaitStop& operator=(const WaitStop&) = delete;
    void request();
    bool requested() const;
    // Readable once requested; -1 when none could be made, and waits then
    // look at `requested` every few milliseconds.
    int descriptor() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::atomic<bool> requested_{false};
};
// While it lives, the waits of the thread that made it also end when `stop`
// is requested (the thread's previous stop comes back after it).
class WaitStopScope {
public:
    explicit WaitStopScope(const WaitStop& stop);
    WaitStopScope(const WaitStopScope&) = delete;
    WaitStopScope& operator=(const WaitStopScope&) = delete;
    ~WaitStopScope();

private:
    const WaitStop* previous_;
};
// Whether the stop of this thread's scope has been requested: for waits
// this layer does not make (libcurl's own), which ask it now and then.
bool wait_stop_requested();

// While it lives, a wait_socket of the thread that made it that is still
// waiting at `deadline_ns` (steady_clock_ns) throws std::runtime_error with
// `message` there: a run bounded in time ends on the clock while its input
// is idle, as it would at its next record. The thread's previous deadline
// comes back after it.
class WaitDeadlineScope {
public:
    WaitDeadlineScope(std::int64_t deadline_ns, std::string message);
    WaitDeadlineScope(const WaitDeadlineScope&) = delete;
    WaitDeadlineScope& operator=(const WaitDeadlineScope&) = delete;
    ~WaitDeadlineScope();

    std::int64_t deadline_ns() const { return deadline_ns_; }
    [[noreturn]] void expire() const;

private:
    std::int64_t deadline_ns_;
    std::string message_;
    const WaitDeadlineScope* previous_;
};
// Whether this thread's deadline has passed, and its error once it has:
// for waits this layer does not make (libcurl's own), which ask the first
// now and then and throw the second in place of their own failure.
bool wait_deadline_passed();
void check_wait_deadline();
// Whether a read of this thread should wait in wait_socket rather than in
// the read itself: a stop or a deadline may end the wait.
bool waits_are_bounded();

// What a name is, as a listing, stat(2) or lstat(2) reports it.
enum class EntryType { unknown, missing, regular, directory, symlink, other };

// Writes all bytes to a file descriptor, retrying short writes and EINTR.
int write_all(int fd, const char* data, std::size_t size);
// One read(2) of up to `size` bytes, retrying EINTR; `got` is 0 at the end.
int read_some(int fd, char* data, std::size_t size, std::size_t& got);
// Reads until `size` bytes are in or the end of the file, retrying short
// reads and EINTR; `got` is the count read.
int read_full(int fd, char* data, std::size_t size, std::size_t& got);

// ---- Libraries loaded on first use (shared_library.cpp) ----
// Local runs must not pay the start-up cost of libraries that only remote
// work, the credential store or signature checks need, so those are opened
// by soname when first wanted. What a library offers is described to the
// loader once: the text of the error a user sees when it is missing reads
// "<feature> requires <library> (Debian package <package>)".
struct LibraryRequirement {
    const char* soname;   // "libcurl.so.4"
    const char* feature;  // "Remote mail"
    const char* library;  // "libcurl"
    const char* package;  // "libcurl4"
};
std::string library_missing_text(const LibraryRequirement& requirement);

class SharedLibrary {
public:
    // Opens the library (RTLD_NOW | RTLD_LOCAL); throws std::runtime_error
    // with library_missing_text when it cannot be opened.
    explicit SharedLibrary(const LibraryRequirement& requirement);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    // Libraries stay loaded for the life of the process: their functions may
    // be registered with atexit or still be called from static destructors.
    ~SharedLibrary() = default;

    // The address of `name`, typed as the caller's declaration of it, e.g.
    // `library.function<decltype(&curl_easy_init)>("curl_easy_init")`; a
    // missing symbol is the same missing-library error (an older library).
    template <typename Function>
    Function function(const char* name) const {
        return reinterpret_cast<Function>(symbol(name));
    }
    void* symbol(const char* name) const;

private:
    LibraryRequirement requirement_;
    void* handle_ = nullptr;
};

// ---- DNS TXT queries (dns_txt.cpp) ----
enum class DnsTxtOutcome {
    answered,  // the records (possibly none) are in the list
    nxdomain,  // the name does not exist
    failed,    // no usable answer: no data, a server failure, a time-out, a bad reply
};
// One class IN, type TXT query for exactly `name`, never extended by the
// search list, on a resolver state of its own (2 s per server, one retry).
// Each record's character-strings are joined into one entry; records longer
// than `max_record_bytes` are left out.
DnsTxtOutcome query_txt_records(const std::string& name, std::uint64_t max_record_bytes,
                                std::vector<std::string>& records);

// ---- Message-source file access (source_fs.cpp) ----
// Paths are byte strings; the sources room words the user's message.
struct PathStatus {
    EntryType type = EntryType::unknown;  // missing for ENOENT and ENOTDIR
    std::uint64_t size = 0;
};
// stat(2) with links followed, or lstat(2) when `follow_links` is false.
int path_status(const std::filesystem::path& path, bool follow_links, PathStatus& out);

struct DirectoryEntry {
    std::string name;                     // the entry's name, as bytes
    EntryType type = EntryType::unknown;  // as the listing reports it
};

// `path` relative to `base`, both first resolved as far as they exist (links
// included) and made absolute.
int relative_path(const std::filesystem::path& path, const std::filesystem::path& base,
                  std::filesystem::path& out);

// Every entry of an open directory (a descriptor from open_beneath, say)
// except "." and ".."; `dir` stays open and unmoved.
int list_directory(int dir, std::vector<DirectoryEntry>& entries);

// ---- Reading beneath a root (files.cpp, contained_fs.cpp) ----
// A tree that came from elsewhere may hold links, or get them while it is
// read; what is read of it must still lie beneath its root. The root is the
// user's choice and is opened as given, links included (an O_PATH descriptor).
int open_directory(const std::filesystem::path& path, UniqueFd& out);
// Opens `relative` (plain names joined by '/'; "" is `base` itself) beneath
// `base` for reading, following no link at any element, the last included:
// a link is ELOOP, a way out of `base` EXDEV. O_NONBLOCK, so a FIFO or a
// device in a file's place never blocks the open; the caller checks with
// file_status what it got. `directory` opens a directory for listing instead.
// openat2 with RESOLVE_BENEATH where the kernel has it, else the contained
// writer's element-by-element O_NOFOLLOW walk.
int open_beneath(int base, std::string_view relative, bool directory, bool use_openat2, UniqueFd& out);

// ---- Files: read-only access for whole-file reading ----
struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;  // meaningful for regular files only
};

// Opens for reading (O_RDONLY | O_CLOEXEC | O_NOCTTY); a path holding a NUL
// byte is EINVAL, never a shorter path.
int open_read_only(const std::filesystem::path& path, UniqueFd& out);
// The same for an input that may be a FIFO: where this thread's waits are
// bounded (a WaitStopScope or a WaitDeadlineScope), a FIFO with no writer yet
// is waited for in wait_socket, which the stop or the deadline ends, rather
// than in the open, which nothing ends. Once open, the descriptor reads as
// open_read_only's does.
int open_input(const std::filesystem::path& path, UniqueFd& out);
// fstat of an open file.
int file_status(int fd, FileStatus& out);

}  // namespace tarnwick::platform

// ==== Contained output file system (used by the output room's writer) ====
// Directory descriptors and single-name operations relative to them, so that
// nothing on the way to an output file is ever resolved through a symbolic
// link.
namespace tarnwick::platform {

// Where a directory walk stopped.
enum class WalkStop {
    none,    // the directory is open
    link,    // `element` is a symbolic link: refused, nothing followed
    create,  // `element` could not be created (or something else is in its place)
    open,    // `element` exists but could not be opened
    escape,  // the path would leave the directory it must stay beneath
    special, // `element` is a FIFO, a device or a socket, not a directory
};

struct WalkResult {
    WalkStop stop = WalkStop::none;
    int error = 0;            // errno behind `create` and `open`
    std::size_t element = 0;  // index into the walked elements
};

// Opens (as an O_PATH descriptor) the directory named by `elements` taken
// from the file-system root (`absolute`) or the current directory, without
// following a symbolic link at any element; "." and ".." are allowed here.
// With `create`, missing elements are made one at a time with mkdirat.
WalkResult open_directory_path(bool absolute, const std::vector<std::string>& elements, bool create,
                               bool use_openat2, UniqueFd& out);

// The same beneath an open directory: `elements` are plain names (no "." or
// ".."); the kernel keeps the resolution beneath `base` (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS) and, when
// openat2 is missing or not wanted, an element-by-element O_NOFOLLOW walk does.
WalkResult open_directory_beneath(int base, const std::vector<std::string>& elements, bool create,
                                  bool use_openat2, UniqueFd& out);

struct EntryInfo {
    EntryType type = EntryType::missing;
    unsigned mode = 0;  // permission bits
};

// Looks at `name` in `dir` itself (a link is not followed).
int inspect_entry(int dir, const std::string& name, EntryInfo& out);
// Whether the caller may write to the regular file `name` in `dir`.
int check_writable(int dir, const std::string& name);
// Whether two descriptors refer to the same file-system object.
int same_object(int a, int b, bool& same);
// Which file-system object a descriptor refers to, kept to tell that object
// again once the descriptor is closed.
struct ObjectIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
int object_identity(int fd, ObjectIdentity& out);
// Removes the entry `name` of `dir` when it is still the object `identity`
// (a link is not followed); 0 when it was removed or holds something else.
int remove_entry_if_same(int dir, const std::string& name, const ObjectIdentity& identity);
// Where a descriptor's object lies now, as the kernel names it.
int descriptor_path(int fd, std::string& out);

// Whether a refused link means the file system makes no links of this kind
// (no hard links, no linking of an unnamed file, a FUSE daemon without a link
// operation: ENOSYS, EOPNOTSUPP, EMLINK, EPERM, ENOENT, EINVAL), so that a
// named file and a checked rename take its place; any other refusal (EROFS,
// EACCES, ENOSPC, EDQUOT, EIO...) is one a rename would meet as well, and
// fails the file.
bool means_no_links(int error);
// Whether a refused renameat2 flag (RENAME_EXCHANGE, RENAME_NOREPLACE)
// means the file system does not have it (EINVAL, ENOSYS, EOPNOTSUPP).
bool means_no_rename_flag(int error);

// Answers of StagedFile beside the errno values: the descriptor cannot be
// linked (no /proc and no CAP_DAC_READ_SEARCH), or a hidden name no longer
// held the file written when it was moved.
inline constexpr int kCannotLinkDescriptor = -1000;
inline constexpr int kNameSwapped = -1001;

// A file being written in a directory before it is given its final name:
// an unnamed O_TMPFILE file where the file system supports it, otherwise an
// exclusively created hidden temporary name, which a SIGINT, SIGTERM, SIGHUP
// or SIGQUIT that ends the program removes first. Destroying a StagedFile
// that was not named removes every trace of it.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // `allow_named` false: only an unnamed file, else EOPNOTSUPP.
    int create(int dir, unsigned mode, bool allow_unnamed, bool allow_named = true);
    bool unnamed() const { return unnamed_; }
    int write(const char* data, std::size_t size);
    // Lets go of unnamed content, giving back its space and its inode.
    void drop() { fd_.close(); }
    // Unnamed content copied into a new file under a hidden name, for where
    // the descriptor cannot be linked; nothing to do for a named one.
    int name_by_copy();
    int descriptor() const { return fd_.get(); }
    // Closes the file, reporting the result of close().
    int close() { return fd_.close(); }
    // Gives the content `name`, EEXIST when any entry has it: linked from
    // the descriptor, so no name swapped meanwhile can be given instead; a
    // hidden name is removed once the content has its own. Where the
    // descriptor cannot be linked a hidden name is moved, checked just
    // before and after (kNameSwapped).
    int link_as(const std::string& name);
    // Atomically replaces the entry `name` with the content, moved there
    // from a hidden name; kNameSwapped when what the move put under `name`
    // is not this file. Where the file system can exchange two names the
    // file replaced waits under the hidden name until keep_replacement (it
    // is removed) or undo_replacement (it gets its name back); where it
    // cannot, the rename has replaced it for good (replaced_for_good).
    int replace(const std::string& name);
    void keep_replacement();
    void undo_replacement();
    // Whether a replacing rename took the existing file's name with no way
    // back (the file system could not exchange the names).
    bool replaced_for_good() const { return replaced_for_good_; }
    // Whether the entry `name` of the directory is this file.
    int holds_name(const std::string& name, bool& same) const;
    // The content, not yet named, is to be named in `dir` instead (on the
    // same file system, else the naming fails with EXDEV).
    void move_to(int dir);

private:
    int create_named(int dir, unsigned mode);
    int check_name(bool& same) const;
    int moved_here(const std::string& name);
    void discard_name();
    void forget_name();
    void discard();

    int dir_ = -1;
    UniqueFd fd_;
    std::string temp_name_;
    int slot_ = -1;  // where a signal finds the hidden name
    bool unnamed_ = false;
    // The name an exchange gave the content; the file it replaced is under
    // temp_name_ until the replacement is kept or undone.
    std::string exchanged_name_;
    ObjectIdentity exchanged_;
    bool replaced_for_good_ = false;
};

// Soft RLIMIT_NOFILE (a large count where there is none), and how many
// descriptors the process holds open now.
std::uint64_t descriptor_limit();
std::uint64_t open_descriptor_count();

}  // namespace tarnwick::platform

// ---- Memory ----
namespace tarnwick::platform {
// Asks the kernel to back a large, not yet touched buffer with huge pages, so
// filling it takes a few hundred page faults instead of one per 4 KiB. A hint
// only: nothing changes when the kernel declines.
void advise_huge_pages(void* data, std::size_t size) noexcept;
// Gives the pages of freed memory in every allocator pool, and the large
// blocks this thread keeps for itself, back to the system.
void release_free_memory() noexcept;
// Has the allocator keep what a record frees for the next record, from the
// first record on, rather than give it back to the system as it goes.
void keep_freed_memory() noexcept;
// Blocks of at least this many bytes the allocator maps on their own once
// keep_freed_memory has run: their pages are touched only as they are
// written, and a freed one goes back to the system whole.
inline constexpr std::size_t mapped_block_bytes = std::size_t{32} << 20;

// What this thread's heap grew by while the count was open: bytes it
// allocated less bytes it freed, as the allocator sized each block, and the
// most that stood at. Like a bump allocator that reports its size, it is
// measured rather than worked out from the types that hold the memory, so a
// field added to a structure is counted without anyone listing it. Frees of
// blocks made before the count opened, or on another thread, lower it: a
// count opened after the thread let go of older work sees only its own.
// Counts nest; each must be closed on the thread that opened it, innermost
// first.
class HeapCount {
public:
    HeapCount() noexcept;
    HeapCount(const HeapCount&) = delete;
    HeapCount& operator=(const HeapCount&) = delete;
    ~HeapCount();

    // The most the thread's heap stood above where it was when the count
    // opened (0 at least), up to now.
    std::uint64_t peak() const noexcept;
    // Where it stands now against the opening; below 0 when the thread freed
    // more than it allocated since.
    std::int64_t live() const noexcept;

private:
    std::int64_t base_;
    std::int64_t outer_peak_;
};
// False in a build whose allocator cannot be counted: every count then stays
// at 0.
bool heap_count_available() noexcept;
}  // namespace tarnwick::platform

// ---- Secrets typed at the terminal and read from a helper (terminal.cpp) ----
namespace tarnwick::platform {

// Standard input's echo switched off while a secret is typed. Nothing is
// changed when standard input is not a terminal. While echo is off, SIGINT,
// SIGQUIT, SIGTERM and SIGHUP first put the terminal back (and move the
// cursor to a new line on standard error), then act as they would have.
class EchoOff {
public:
    EchoOff() = default;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() { restore(); }

    // 0 when echo is off or standard input is no terminal; otherwise the
    // errno of the call that failed (the terminal is then left as it was).
    int begin();
    bool active() const { return active_; }
    // Puts the saved terminal settings back; idempotent.
    void restore() noexcept;

private:
    bool active_ = false;
};

// The standard output of a command run by /bin/sh -c. The stream is not
// buffered by stdio, so no copy of what the command prints is left in a
// library buffer.
class CommandOutput {
public:
    CommandOutput() = default;
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;
    ~CommandOutput();

    // 0, or an errno value when the command could not be started.
    int start(const char* command);
    // Reads up to `size` bytes; a count below `size` means the output ended
    // or failed (then `failed()` is true).
    std::size_t read(char* data, std::size_t size);
    bool failed() const;
    // Waits for the command; its wait status (0 for a zero exit), or -1 when
    // it could not be obtained.
    int finish();

private:
    void* stream_ = nullptr;  // FILE*
};

}  // namespace tarnwick::platform
