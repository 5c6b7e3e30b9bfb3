// The one way the program creates files. The guarantees rest on directory
// descriptors: the root is opened without following links, everything below
// it is resolved beneath that descriptor (by the kernel where openat2 exists,
// by an O_NOFOLLOW walk otherwise), and the content is written to an unnamed
// file in the target's directory and only then linked to its name. So
// nothing is ever created through a link, an existing file is never written
// in place (a hard link into the root cannot be written through, a FIFO or
// device is never opened), and a failure, or a kill, leaves no partial file
// and no other name behind.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/output.h"
#include "platform/platform.h"
#include "util/util.h"

namespace tarnwick {

namespace fs = std::filesystem;
using platform::EntryInfo;
using platform::EntryType;
using platform::UniqueFd;
using platform::WalkResult;
using platform::WalkStop;

namespace {

[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

std::string with_error(std::string text, int error) {
    text += " (error ";
    text += std::to_string(error);
    text += ')';
    return text;
}

[[noreturn]] void fail_open(const fs::path& target, int error) {
    fail(with_error("Cannot open output file: " + path_to_utf8(target), error));
}

[[noreturn]] void fail_link(const fs::path& target) {
    fail("Refusing to write through a link or reparse point: " + path_to_utf8(target));
}

[[noreturn]] void fail_not_regular(const fs::path& target) {
    fail("Refusing to write to a non-regular file: " + path_to_utf8(target));
}

[[noreturn]] void fail_exists(const fs::path& target) {
    fail("Refusing to overwrite existing file: " + path_to_utf8(target));
}

[[noreturn]] void fail_escape(const fs::path& target) {
    fail("Output path escapes its containment root: " + path_to_utf8(target));
}

[[noreturn]] void fail_traverse(const fs::path& prefix) {
    fail("Refusing to traverse a link or reparse point in the output path: " + path_to_utf8(prefix));
}

[[noreturn]] void fail_create_directory(const fs::path& prefix, int error) {
    fail(with_error("Cannot create output directory: " + path_to_utf8(prefix), error));
}

// The write's own reason, so that a full disk and an I/O error read apart.
[[noreturn]] void fail_write(const fs::path& target, int error) {
    fail(with_error("Failed while writing output file: " + path_to_utf8(target), error));
}

// A descriptor the process could not have now (too many open): the real
// error, never mistaken for a file that lies elsewhere.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// What may be done with the entry that already holds the target's name.
void check_existing(const fs::path& target, const EntryInfo& entry, bool overwrite) {
    if (entry.type == EntryType::missing) return;
    // A folder, FIFO or device is never a file to overwrite, and is named
    // for what it is.
    if (entry.type == EntryType::directory || entry.type == EntryType::other) fail_not_regular(target);
    if (!overwrite) fail_exists(target);
    if (entry.type == EntryType::symlink) fail_link(target);
    if (entry.type != EntryType::regular) fail_not_regular(target);
}

// The root as its elements (without the root directory) and, for messages,
// the cumulative prefix reached after each element, spelled as written.
struct RootWalk {
    bool absolute = false;
    std::vector<std::string> elements;
    std::vector<fs::path> prefixes;
};

RootWalk split_root(const fs::path& root) {
    RootWalk walk;
    walk.absolute = root.has_root_directory();
    fs::path prefix = walk.absolute ? root.root_path() : fs::path();
    for (const fs::path& element : root.relative_path()) {
        if (element.empty()) continue;
        prefix /= element;
        walk.elements.push_back(element.native());
        walk.prefixes.push_back(prefix);
    }
    return walk;
}

bool out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

// Opens the root, creating what is missing of it; an invalid descriptor
// when a folder could not be made for want of space and `space_retry`
// lets the caller give space back and try again.
UniqueFd open_root(const fs::path& root, bool use_openat2, bool space_retry = false) {
    RootWalk walk = split_root(root);
    UniqueFd fd;
    WalkResult result = platform::open_directory_path(walk.absolute, walk.elements, true, use_openat2, fd);
    switch (result.stop) {
    case WalkStop::none:
        return fd;
    case WalkStop::link:
        fail_traverse(walk.prefixes.at(result.element));
    case WalkStop::special:
        fail_not_regular(walk.prefixes.at(result.element));
    case WalkStop::create:
        if (space_retry && out_of_space(result.error)) return UniqueFd();
        fail_create_directory(walk.prefixes.at(result.element), result.error);
    case WalkStop::open:
    case WalkStop::escape:
        break;
    }
    if (out_of_descriptors(result.error)) {
        fail(with_error("Cannot open the containment root: " + path_to_utf8(root), result.error));
    }
    fail("Cannot open the containment root: " + path_to_utf8(root));
}

// Whether `dir` is still the directory that `root`, resolved afresh from its
// name, and then `dirs` beneath it lead to; 0, or the errno that kept the
// question from being answered.
int still_contained(const fs::path& root, const std::vector<std::string>& dirs, int dir, bool use_openat2,
                    bool& contained) {
    contained = false;
    const RootWalk walk = split_root(root);
    UniqueFd root_again;
    WalkResult result = platform::open_directory_path(walk.absolute, walk.elements, false, use_openat2, root_again);
    if (result.stop != WalkStop::none) return out_of_descriptors(result.error) ? result.error : 0;
    UniqueFd again;
    result = platform::open_directory_beneath(root_again.get(), dirs, false, use_openat2, again);
    if (result.stop != WalkStop::none) return out_of_descriptors(result.error) ? result.error : 0;
    bool same = false;
    if (int error = platform::same_object(again.get(), dir, same)) return error;
    contained = same;
    return 0;
}

fs::path directory_prefix(const fs::path& root, const std::vector<std::string>& dirs, std::size_t last) {
    fs::path prefix = root == "." ? fs::path() : root;
    for (std::size_t i = 0; i <= last && i < dirs.size(); ++i) prefix /= dirs[i];
    return prefix;
}

// Runs one staging attempt; returns 0, or the errno with `writing` telling
// whether the content had been started.
int stage_content(platform::StagedFile& staged, int dir, unsigned mode, bool unnamed, std::string_view bytes,
                  bool& writing) {
    writing = false;
    if (int error = staged.create(dir, mode, unnamed)) return error;
    writing = true;
    return staged.write(bytes.data(), bytes.size());
}

}  // namespace

// What content staged ahead of its turn holds, for the whole program: the
// descriptors of its files and folders, within what the process may open
// beside the run's own, and space on the disk. Once a write in turn finds
// the disk full, everything staged is given back and nothing is staged any
// more, so that the run goes on as it would write one file after another:
// the files it names, and where it stops, do not depend on how far ahead
// other threads had got.
class StagingLedger {
public:
    static StagingLedger& instance() {
        static StagingLedger ledger;
        return ledger;
    }

    // The one descriptor of `folder` that every file staged there shares
    // (none when it cannot be had now).
    std::shared_ptr<const StagingFolder::Folder> folder(const fs::path& folder, bool use_openat2);

    // A descriptor for a folder, if the budget has one.
    bool take_descriptor() {
        std::lock_guard lock(mutex_);
        if (stopped_ || held_ >= budget_) return false;
        ++held_;
        return true;
    }
    void give_descriptor() {
        std::lock_guard lock(mutex_);
        --held_;
    }

    // A file begins to be staged: it holds a descriptor and is written
    // until end_staging.
    bool begin_staging(StagedContent::State* state);
    void end_staging();
    void forget(StagedContent::State* state);
    // The disk is full for a write in turn: every staged file is emptied and
    // marked dropped (its write at its turn writes the bytes itself), once
    // the files being staged now are done.
    void give_back_space();

private:
    StagingLedger() {
        // The run keeps room for its own descriptors, those of its threads
        // included (a run has a thread a CPU at most).
        const std::uint64_t reserve = run_descriptor_reserve(platform::available_cpus());
        constexpr std::uint64_t most = 256;
        const std::uint64_t limit = platform::descriptor_limit();
        const std::uint64_t open = platform::open_descriptor_count();
        const std::uint64_t spare = limit > open ? limit - open : 0;
        budget_ = spare > reserve ? std::min({most, spare - reserve, spare / 2}) : 0;
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<StagedContent::State*> live_;
    std::uint64_t held_ = 0;
    std::uint64_t budget_ = 0;
    int staging_ = 0;
    bool stopped_ = false;
    // The folders staged into, by their path as named.
    std::map<std::string, std::weak_ptr<const StagingFolder::Folder>> folders_;
};

std::uint64_t run_descriptor_reserve(unsigned threads) {
    // Its standard streams and input, the several a write in turn opens for
    // its checks (the root and the folder resolved again, with the walk's
    // own), and for each thread a folder it may be opening to stage into
    // and the reader's wake-up.
    constexpr std::uint64_t own = 32;
    constexpr std::uint64_t per_thread = 2;
    return own + per_thread * threads;
}

bool descriptors_for_threads(unsigned threads) {
    const std::uint64_t limit = platform::descriptor_limit();
    const std::uint64_t open = platform::open_descriptor_count();
    return limit > open && limit - open >= run_descriptor_reserve(threads);
}

struct StagingFolder::Folder {
    UniqueFd fd;
    // Whether a descriptor of the ledger's is held.
    bool counted = false;
    // The folder itself, not the nearest one above it (it did not exist yet).
    bool itself = false;
    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        fd.close();
        if (counted) StagingLedger::instance().give_descriptor();
    }
};

struct StagedContent::State {
    // Declared first, so that the folder outlives the file.
    std::shared_ptr<const StagingFolder::Folder> folder;
    platform::StagedFile file;
    // Emptied for the space it held: written at its turn from the bytes.
    bool dropped = false;
    bool registered = false;
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (registered) StagingLedger::instance().forget(this);
    }
};

bool StagingLedger::begin_staging(StagedContent::State* state) {
    std::lock_guard lock(mutex_);
    if (stopped_ || held_ >= budget_) return false;
    ++held_;
    ++staging_;
    live_.push_back(state);
    state->registered = true;
    return true;
}

void StagingLedger::end_staging() {
    std::lock_guard lock(mutex_);
    if (--staging_ == 0) idle_.notify_all();
}

void StagingLedger::forget(StagedContent::State* state) {
    std::lock_guard lock(mutex_);
    live_.erase(std::find(live_.begin(), live_.end(), state));
    --held_;
}

void StagingLedger::give_back_space() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    idle_.wait(lock, [this] { return staging_ == 0; });
    // A staged file stays its owner's; it is only let go of here, under the
    // lock its owner takes before letting go of it, and only on the thread
    // that names files, the only one that would use it.
    // Closed, not only emptied: an unnamed file holds its inode as long as
    // it is open, and a disk out of inodes needs that back as much.
    for (StagedContent::State* state : live_) {
        state->file.drop();
        state->dropped = true;
    }
}

namespace {

}  // namespace

StagedContent::StagedContent() = default;
StagedContent::StagedContent(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedContent::StagedContent(StagedContent&&) noexcept = default;
StagedContent& StagedContent::operator=(StagedContent&&) noexcept = default;
StagedContent::~StagedContent() = default;
std::unique_ptr<StagedContent::State> StagedContent::take() { return std::move(state_); }

std::shared_ptr<const StagingFolder::Folder> StagingLedger::folder(const fs::path& folder, bool use_openat2) {
    const std::string key = folder.native() + (use_openat2 ? '\1' : '\0');
    std::shared_ptr<const StagingFolder::Folder> held;
    {
        std::lock_guard lock(mutex_);
        held = folders_[key].lock();
        if (held && held->itself) return held;
    }
    // Opened afresh where there is none, or where the one held is the
    // folder above, for the folder may have been made since.
    if (!take_descriptor()) return held;
    auto opened = std::make_shared<StagingFolder::Folder>();
    opened->counted = true;
    RootWalk walk = split_root(folder);
    WalkResult result = platform::open_directory_path(walk.absolute, walk.elements, false, use_openat2, opened->fd);
    opened->itself = result.stop == WalkStop::none;
    if (result.stop == WalkStop::create && result.error == ENOENT) {
        if (held) return held;
        // The folder itself is still to be made, at the first file named in
        // it: content waits in the nearest folder above it, and is linked to
        // its target from there.
        walk.elements.resize(result.element);
        result = platform::open_directory_path(walk.absolute, walk.elements, false, use_openat2, opened->fd);
    }
    if (result.stop != WalkStop::none) return held;
    // Declared after the folders, so that a folder let go of here gives
    // back its descriptor once the lock is released.
    std::lock_guard lock(mutex_);
    std::weak_ptr<const StagingFolder::Folder>& slot = folders_[key];
    // Another thread may have opened it meanwhile: theirs is shared.
    if (std::shared_ptr<const StagingFolder::Folder> theirs = slot.lock(); theirs && theirs->itself) return theirs;
    slot = opened;
    return opened;
}

StagingFolder::StagingFolder(const fs::path& folder, const ContainedWriteOptions& options) {
    // Only unnamed files are staged ahead: a hidden name would show, and be
    // left by a kill, for as long as the content waits for its turn.
    if (!options.use_unnamed_file) return;
    folder_ = StagingLedger::instance().folder(folder, options.use_openat2);
}

StagingFolder::~StagingFolder() = default;

StagedContent StagingFolder::stage(std::string_view bytes) const {
    if (!folder_) return {};
    StagingLedger& ledger = StagingLedger::instance();
    auto state = std::make_unique<StagedContent::State>();
    if (!ledger.begin_staging(state.get())) return {};
    state->folder = folder_;
    const bool staged = state->file.create(folder_->fd.get(), 0666, true, false) == 0 &&
                        state->file.write(bytes.data(), bytes.size()) == 0;
    ledger.end_staging();
    if (!staged) return {};
    return StagedContent(std::move(state));
}

namespace {

// Content staged ahead, to be named in the target's directory; none when
// there is none, or it cannot be used: an existing file is replaced by one
// with its permissions, and content emptied for the space it held is
// written again.
std::unique_ptr<StagedContent::State> adopt_staged(StagedContent* staged, const EntryInfo& entry, int dir) {
    if (staged == nullptr) return nullptr;
    std::unique_ptr<StagedContent::State> state = staged->take();
    if (!state || entry.type == EntryType::regular || state->dropped) return nullptr;
    state->file.move_to(dir);
    return state;
}

void write_file(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                const ContainedWriteOptions& options, StagedContent* pre);

}  // namespace

void write_contained_file(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root) {
    write_file(target, bytes, overwrite, root, ContainedWriteOptions{}, nullptr);
}

namespace {

// Where a target's content goes: its directory, resolved beneath the root,
// and its name there, with the mode a new file gets.
struct ResolvedTarget {
    // The root as the caller named it, resolved afresh for every check.
    fs::path effective;
    UniqueFd root_fd;
    UniqueFd dir_fd;
    std::vector<std::string> dirs;
    std::string name;
    // What the target's name held when it was resolved.
    EntryInfo existing;
    unsigned mode = 0666;
};

// Decides containment, opens the target's directory beneath the root and
// makes the refusals that need no content.
ResolvedTarget resolve_target(const fs::path& target, bool overwrite, const fs::path& root,
                              const ContainedWriteOptions& options) {
    ResolvedTarget resolved;
    std::vector<std::string>& dirs = resolved.dirs;
    UniqueFd& root_fd = resolved.root_fd;
    UniqueFd& dir_fd = resolved.dir_fd;
    resolved.effective = !root.empty() ? root : target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path& effective = resolved.effective;

    // Containment is decided on the names before anything is touched, so an
    // escaping target creates no directory anywhere. Normalising removes
    // "a/.." pairs: they never reach the file system, so a link named in one
    // is never looked at, let alone followed.
    const fs::path relative = target.lexically_relative(effective);
    if (relative.empty() || *relative.begin() == "..") fail_escape(target);
    const fs::path inside = relative.lexically_normal();
    if (inside.empty() || *inside.begin() == "..") fail_escape(target);

    for (const fs::path& element : inside) dirs.push_back(element.native());
    resolved.name = dirs.back();
    const std::string& name = resolved.name;
    dirs.pop_back();
    if (name.empty() || name == "." || name == "..") fail_open(target, EISDIR);

    // A folder is made like a file's content: when the disk is found full,
    // what is staged ahead is given back and the folder tried once more, so
    // that where a run stops does not depend on how far ahead it had got.
    WalkResult walked;
    for (bool retried = false;; retried = true) {
        root_fd = open_root(effective, options.use_openat2, !retried);
        if (root_fd.valid()) {
            walked = platform::open_directory_beneath(root_fd.get(), dirs, true, options.use_openat2, dir_fd);
            if (retried || walked.stop != WalkStop::create || !out_of_space(walked.error)) break;
        }
        StagingLedger::instance().give_back_space();
    }
    switch (walked.stop) {
    case WalkStop::none:
        break;
    case WalkStop::link:
        fail_traverse(directory_prefix(effective, dirs, walked.element));
    case WalkStop::escape:
        fail_escape(target);
    case WalkStop::special:
        fail_not_regular(directory_prefix(effective, dirs, walked.element));
    case WalkStop::create:
    case WalkStop::open:
        if (out_of_descriptors(walked.error)) fail_open(target, walked.error);
        fail_create_directory(directory_prefix(effective, dirs, walked.element), walked.error);
    }

    // Refusals that need no content come first, so a large write is not
    // staged for nothing; the commit below enforces them again atomically.
    EntryInfo entry;
    if (int error = platform::inspect_entry(dir_fd.get(), name, entry)) fail_open(target, error);
    check_existing(target, entry, overwrite);
    if (entry.type == EntryType::regular) {
        // The replacement keeps the permissions of the file it replaces, and
        // a file the caller could not write to is not replaced either.
        if (int error = platform::check_writable(dir_fd.get(), name)) fail_open(target, error);
        resolved.mode = entry.mode & 0777;
    }
    resolved.existing = entry;
    return resolved;
}

// Gives the staged content the target's name, once the checks that a
// change under the writer meanwhile would fail have passed again; 0, or the
// errno of a disk found full or of content on another file system (any
// other failure throws).
int name_staged(ResolvedTarget& resolved, platform::StagedFile& staged, const fs::path& target, bool overwrite,
                const ContainedWriteOptions& options);

}  // namespace

void write_contained_file(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                          const ContainedWriteOptions& options) {
    write_file(target, bytes, overwrite, root, options, nullptr);
}

void write_contained_file(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                          StagedContent& staged) {
    write_file(target, bytes, overwrite, root, ContainedWriteOptions{}, &staged);
}

void write_contained_file(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                          StagedContent& staged, const ContainedWriteOptions& options) {
    write_file(target, bytes, overwrite, root, options, &staged);
}

namespace {

void write_file(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                const ContainedWriteOptions& options, StagedContent* pre) {
    ResolvedTarget resolved = resolve_target(target, overwrite, root, options);
    const UniqueFd& dir_fd = resolved.dir_fd;
    const unsigned mode = resolved.mode;

    if (options.after_resolve) options.after_resolve();

    // Declared after the directory, which a file named on failure is removed
    // from.
    std::unique_ptr<StagedContent::State> adopted = adopt_staged(pre, resolved.existing, dir_fd.get());
    for (bool retried = false;;) {
        platform::StagedFile fresh;
        platform::StagedFile& staged = adopted ? adopted->file : fresh;
        bool writing = adopted != nullptr;
        int error = adopted ? 0 : stage_content(staged, dir_fd.get(), mode, options.use_unnamed_file, bytes, writing);
        if (error == 0) error = name_staged(resolved, staged, target, overwrite, options);
        if (error == 0) return;
        if (error == EXDEV && adopted) {
            // Staged where the folder did not exist yet, on another file
            // system than the one it was made on: written here instead.
            adopted.reset();
            continue;
        }
        if (out_of_space(error) && !retried) {
            retried = true;
            // What is staged ahead of its turn takes space this file needs
            // now: it is given back, and the file written once more.
            adopted.reset();
            StagingLedger::instance().give_back_space();
            continue;
        }
        if (!writing || error == EXDEV) fail_open(target, error);
        fail_write(target, error);
    }
}

int name_staged(ResolvedTarget& resolved, platform::StagedFile& staged, const fs::path& target, bool overwrite,
                const ContainedWriteOptions& options) {
    const std::vector<std::string>& dirs = resolved.dirs;
    const std::string& name = resolved.name;
    const fs::path& effective = resolved.effective;
    const UniqueFd& dir_fd = resolved.dir_fd;
    EntryInfo entry;
    if (options.before_commit) options.before_commit();

    // The file that gets the name, known again after its descriptor is
    // closed: the one a failed check or a late close error takes back.
    platform::ObjectIdentity identity;
    const auto take_identity = [&] {
        if (platform::object_identity(staged.descriptor(), identity) != 0) {
            fail("Cannot inspect the opened output file: " + path_to_utf8(target));
        }
    };
    take_identity();
    // Said of a file that a plain rename replaced with no way back.
    const auto replaced = [&] {
        return staged.replaced_for_good() ? std::string(" (the existing file was replaced)") : std::string();
    };

    // The directory descriptor was resolved beneath the root, but the root
    // or a directory on the way may have been moved since, at any depth.
    // Resolving the root as the caller named it and the same names below it
    // again must reach the very directory the content goes into, before the
    // content is named there and once more after.
    const auto check_contained = [&] {
        bool contained = false;
        if (int error = still_contained(effective, dirs, dir_fd.get(), options.use_openat2, contained)) {
            fail_open(target, error);
        }
        if (contained) return;
        std::string landed;
        if (platform::descriptor_path(dir_fd.get(), landed) != 0) {
            fail("Cannot resolve the final path of an opened output handle");
        }
        fail("Output containment violation: " + path_to_utf8(target) + " resolved outside its root (handle landed at " +
             path_to_utf8(fs::path(landed) / name) + ")" + replaced());
    };
    check_contained();

    if (overwrite) {
        if (int inspect_error = platform::inspect_entry(dir_fd.get(), name, entry)) fail_open(target, inspect_error);
        check_existing(target, entry, true);
    }
    if (options.before_rename) options.before_rename();
    int error = overwrite ? staged.replace(name) : staged.link_as(name);
    if (error == platform::kCannotLinkDescriptor) {
        // Unnamed content that nothing can link (no /proc to link it
        // through, a file system without links): copied under a hidden
        // name, which is then moved.
        error = staged.name_by_copy();
        if (error == 0) {
            take_identity();
            error = overwrite ? staged.replace(name) : staged.link_as(name);
        }
    }
    if (error == platform::kNameSwapped) {
        std::string opened;
        if (platform::descriptor_path(staged.descriptor(), opened) != 0) {
            fail("Cannot resolve the final path of an opened output handle");
        }
        fail("Refusing to write through a link or reparse point (final name mismatch): " + path_to_utf8(target) +
             " opened as " + path_to_utf8(fs::path(opened)) + replaced());
    }
    if (error == 0) {
        try {
            check_contained();
        } catch (...) {
            // The directory left the root between the last check and the
            // link: the content now lies outside, and is taken back (a file
            // it replaced gets its name back).
            staged.undo_replacement();
            platform::remove_entry_if_same(dir_fd.get(), name, identity);
            throw;
        }
        // Delayed write errors (NFS, quotas) surface at close: content that
        // was not stored does not keep its name.
        if (int close_error = staged.close()) {
            staged.undo_replacement();
            platform::remove_entry_if_same(dir_fd.get(), name, identity);
            if (out_of_space(close_error) && !staged.replaced_for_good()) return close_error;
            if (staged.replaced_for_good()) {
                fail(with_error("Failed while writing output file: " + path_to_utf8(target), close_error) +
                     replaced());
            }
            fail_write(target, close_error);
        }
        staged.keep_replacement();
        return 0;
    }
    if (out_of_space(error) || error == EXDEV) return error;
    if (error == EEXIST && !overwrite) fail_exists(target);
    if (platform::inspect_entry(dir_fd.get(), name, entry) == 0) {
        check_existing(target, entry, overwrite);
        // The regular file there could not be replaced (a sticky directory
        // and another owner, say): it keeps its old content.
        if (entry.type == EntryType::regular) {
            fail(with_error("Cannot truncate output file: " + path_to_utf8(target), error));
        }
    }
    fail_open(target, error);
}

}  // namespace

struct ContainedFileStream::State {
    ResolvedTarget resolved;
    platform::StagedFile staged;
    fs::path target;
    bool overwrite = false;
    ContainedWriteOptions options;
};

ContainedFileStream::ContainedFileStream(const fs::path& target, bool overwrite, const fs::path& root,
                                         const ContainedWriteOptions& options)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.target = target;
    state.overwrite = overwrite;
    state.options = options;
    state.resolved = resolve_target(target, overwrite, root, options);
    if (options.after_resolve) options.after_resolve();
    // Unnamed until the commit, so that no end of the run, a kill included,
    // leaves a name behind; a hidden name only where the file system has no
    // unnamed files.
    if (int error = state.staged.create(state.resolved.dir_fd.get(), state.resolved.mode, options.use_unnamed_file)) {
        fail_open(target, error);
    }
}

ContainedFileStream::~ContainedFileStream() = default;

void ContainedFileStream::write(std::string_view bytes) {
    if (int error = state_->staged.write(bytes.data(), bytes.size())) fail_write(state_->target, error);
}

void ContainedFileStream::commit() {
    State& state = *state_;
    if (int error = name_staged(state.resolved, state.staged, state.target, state.overwrite, state.options)) {
        fail_write(state.target, error);
    }
}

}  // namespace tarnwick
