// The one way the program creates files. The guarantees rest on directory
// descriptors: the root is opened without following links, everything below
// it is resolved beneath that descriptor (by the kernel where openat2 exists,
// by an O_NOFOLLOW walk otherwise), and the content is staged in a new file
// in the target's directory and only then given its name. So nothing is ever
// created through a link, an existing file is never written in place (a hard
// link into the root cannot be written through, a FIFO or device is never
// opened), and a failure leaves no partial file behind.
#include <atomic>
#include <cerrno>
#include <memory>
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

// What may be done with the entry that already holds the target's name.
void check_existing(const fs::path& target, const EntryInfo& entry, bool overwrite) {
    if (entry.type == EntryType::missing) return;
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

UniqueFd open_root(const fs::path& root, bool use_openat2) {
    RootWalk walk = split_root(root);
    UniqueFd fd;
    WalkResult result = platform::open_directory_path(walk.absolute, walk.elements, true, use_openat2, fd);
    switch (result.stop) {
    case WalkStop::none:
        return fd;
    case WalkStop::link:
        fail_traverse(walk.prefixes.at(result.element));
    case WalkStop::create:
        fail_create_directory(walk.prefixes.at(result.element), result.error);
    case WalkStop::open:
    case WalkStop::escape:
        break;
    }
    fail("Cannot open the containment root: " + path_to_utf8(root));
}

// Whether `dir` is still the directory that `root`, resolved afresh from its
// name, and then `dirs` beneath it lead to.
bool still_contained(const fs::path& root, const std::vector<std::string>& dirs, int dir, bool use_openat2) {
    const RootWalk walk = split_root(root);
    UniqueFd root_again;
    if (platform::open_directory_path(walk.absolute, walk.elements, false, use_openat2, root_again).stop !=
        WalkStop::none) {
        return false;
    }
    UniqueFd again;
    if (platform::open_directory_beneath(root_again.get(), dirs, false, use_openat2, again).stop != WalkStop::none) {
        return false;
    }
    bool same = false;
    return platform::same_object(again.get(), dir, same) == 0 && same;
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
    if (int error = staged.write(bytes.data(), bytes.size())) return error;
    return staged.name_temporary();
}

// Files staged and not yet named or removed, in the whole program; each
// holds a descriptor until then. Past this, a file is written at its turn.
constexpr int kMaxStagedFiles = 256;
std::atomic<int> staged_files{0};

}  // namespace

struct StagingFolder::Folder {
    UniqueFd fd;
    // The folder itself is still to be made, at the first file named in
    // it: content waits unnamed in the nearest folder above it, where no
    // name ever shows, and is linked to its target from there.
    bool unnamed_only = false;
};

struct StagedContent::State {
    // Declared first, so that the folder outlives the file: a file staged
    // under a hidden name is removed through it.
    std::shared_ptr<const StagingFolder::Folder> folder;
    platform::StagedFile file;
    State() { staged_files.fetch_add(1, std::memory_order_relaxed); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { staged_files.fetch_sub(1, std::memory_order_relaxed); }
};

StagedContent::StagedContent() = default;
StagedContent::StagedContent(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedContent::StagedContent(StagedContent&&) noexcept = default;
StagedContent& StagedContent::operator=(StagedContent&&) noexcept = default;
StagedContent::~StagedContent() = default;
std::unique_ptr<StagedContent::State> StagedContent::take() { return std::move(state_); }

StagingFolder::StagingFolder(const fs::path& folder, const ContainedWriteOptions& options)
    : use_unnamed_file_(options.use_unnamed_file) {
    RootWalk walk = split_root(folder);
    auto opened = std::make_shared<Folder>();
    WalkResult result = platform::open_directory_path(walk.absolute, walk.elements, false, options.use_openat2,
                                                      opened->fd);
    if (result.stop == WalkStop::create && result.error == ENOENT && options.use_unnamed_file) {
        walk.elements.resize(result.element);
        opened->unnamed_only = true;
        result = platform::open_directory_path(walk.absolute, walk.elements, false, options.use_openat2, opened->fd);
    }
    if (result.stop == WalkStop::none) folder_ = std::move(opened);
}

StagingFolder::~StagingFolder() = default;

StagedContent StagingFolder::stage(std::string_view bytes) const {
    if (!folder_ || staged_files.load(std::memory_order_relaxed) >= kMaxStagedFiles) return {};
    auto state = std::make_unique<StagedContent::State>();
    state->folder = folder_;
    // An unnamed file stays unnamed until its turn: nothing shows meanwhile.
    if (state->file.create(folder_->fd.get(), 0666, use_unnamed_file_, !folder_->unnamed_only) != 0) return {};
    if (state->file.write(bytes.data(), bytes.size()) != 0) return {};
    return StagedContent(std::move(state));
}

namespace {

// Content staged ahead, moved beside the target under a temporary name; none
// when there is none, or it cannot be used: an existing file is replaced
// by one with its permissions, and content on another file system stays
// there (and is removed).
std::unique_ptr<StagedContent::State> adopt_staged(StagedContent* staged, const EntryInfo& entry, int dir) {
    if (staged == nullptr) return nullptr;
    std::unique_ptr<StagedContent::State> state = staged->take();
    if (!state || entry.type == EntryType::regular) return nullptr;
    if (state->file.move_to(dir) != 0 || state->file.name_temporary() != 0) return nullptr;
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

    root_fd = open_root(effective, options.use_openat2);

    WalkResult walked = platform::open_directory_beneath(root_fd.get(), dirs, true, options.use_openat2, dir_fd);
    switch (walked.stop) {
    case WalkStop::none:
        break;
    case WalkStop::link:
        fail_traverse(directory_prefix(effective, dirs, walked.element));
    case WalkStop::escape:
        fail_escape(target);
    case WalkStop::create:
    case WalkStop::open:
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
// change under the writer meanwhile would fail have passed again.
void name_staged(ResolvedTarget& resolved, platform::StagedFile& staged, const fs::path& target, bool overwrite,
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

    // Declared after the directory, which a staged file removed on failure
    // is named in.
    std::unique_ptr<StagedContent::State> adopted = adopt_staged(pre, resolved.existing, dir_fd.get());
    platform::StagedFile fresh;
    platform::StagedFile& staged = adopted ? adopted->file : fresh;
    bool writing = adopted != nullptr;
    int error = adopted ? 0 : stage_content(staged, dir_fd.get(), mode, options.use_unnamed_file, bytes, writing);
    if (error != 0 && staged.unnamed() && (error == ENOENT || error == EPERM)) {
        // The unnamed file could not be linked (no /proc to link it through):
        // write the content again under a temporary name.
        error = stage_content(staged, dir_fd.get(), mode, false, bytes, writing);
    }
    if (error != 0) {
        if (!writing) fail_open(target, error);
        fail("Failed while writing output file: " + path_to_utf8(target));
    }
    name_staged(resolved, staged, target, overwrite, options);
}

void name_staged(ResolvedTarget& resolved, platform::StagedFile& staged, const fs::path& target, bool overwrite,
                 const ContainedWriteOptions& options) {
    const std::vector<std::string>& dirs = resolved.dirs;
    const std::string& name = resolved.name;
    const fs::path& effective = resolved.effective;
    const UniqueFd& dir_fd = resolved.dir_fd;
    EntryInfo entry;
    if (options.before_commit) options.before_commit();

    // The name the content is moved from must still be the file written
    // here: one renamed away and replaced (by a hard link to a file outside,
    // say) would otherwise be given the target's name in its place.
    bool ours = false;
    if (staged.check_temporary_name(ours) != 0) {
        fail("Cannot inspect the opened output file: " + path_to_utf8(target));
    }
    if (!ours) {
        std::string opened;
        if (platform::descriptor_path(staged.descriptor(), opened) != 0) {
            fail("Cannot resolve the final path of an opened output handle");
        }
        fail("Refusing to write through a link or reparse point (final name mismatch): " + path_to_utf8(target) +
             " opened as " + path_to_utf8(fs::path(opened)));
    }
    platform::ObjectIdentity identity;
    if (platform::object_identity(staged.descriptor(), identity) != 0) {
        fail("Cannot inspect the opened output file: " + path_to_utf8(target));
    }
    // Delayed write errors (NFS, quotas) surface at close: the content is
    // not named unless it was stored.
    if (staged.close() != 0) fail("Failed while writing output file: " + path_to_utf8(target));

    // The directory descriptor was resolved beneath the root, but the root
    // or a directory on the way may have been moved since, at any depth.
    // Resolving the root as the caller named it and the same names below it
    // again must reach the very directory the content goes into, before the
    // content is named there and once more after.
    const auto check_contained = [&] {
        if (still_contained(effective, dirs, dir_fd.get(), options.use_openat2)) return;
        std::string landed;
        if (platform::descriptor_path(dir_fd.get(), landed) != 0) {
            fail("Cannot resolve the final path of an opened output handle");
        }
        fail("Output containment violation: " + path_to_utf8(target) + " resolved outside its root (handle landed at " +
             path_to_utf8(fs::path(landed) / name) + ")");
    };
    check_contained();

    if (overwrite) {
        if (int inspect_error = platform::inspect_entry(dir_fd.get(), name, entry)) fail_open(target, inspect_error);
        check_existing(target, entry, true);
    }
    if (options.before_rename) options.before_rename();
    const int error = staged.commit(name, overwrite);
    if (error == 0) {
        try {
            check_contained();
        } catch (...) {
            // The directory left the root between the last check and the
            // rename: the content now lies outside, and is taken back.
            platform::remove_entry_if_same(dir_fd.get(), name, identity);
            throw;
        }
        return;
    }
    if (error == EEXIST && !overwrite) fail_exists(target);
    if (platform::inspect_entry(dir_fd.get(), name, entry) == 0) {
        check_existing(target, entry, overwrite);
        // The regular file there could not be replaced (a sticky directory
        // and another owner, say): it keeps its old content.
        if (entry.type == EntryType::regular) fail("Cannot truncate output file: " + path_to_utf8(target));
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
    // A name of its own from the start: content that has been written for
    // a whole run cannot be written again where an unnamed file could not
    // be linked.
    if (int error = state.staged.create(state.resolved.dir_fd.get(), state.resolved.mode, false)) {
        fail_open(target, error);
    }
}

ContainedFileStream::~ContainedFileStream() = default;

void ContainedFileStream::write(std::string_view bytes) {
    if (state_->staged.write(bytes.data(), bytes.size()) != 0) {
        fail("Failed while writing output file: " + path_to_utf8(state_->target));
    }
}

void ContainedFileStream::commit() {
    State& state = *state_;
    name_staged(state.resolved, state.staged, state.target, state.overwrite, state.options);
}

}  // namespace tarnwick
