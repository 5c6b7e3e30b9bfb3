// The Maildir reader: list cur and new (and, when asked, every cur and new
// below the input), order the files by the bytes of their paths, and read the
// selected ones one at a time.
#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/platform.h"
#include "sources/sources.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLinkWarnings = 10;
constexpr std::array<std::string_view, 3> kInfoMarkers = {":2,", "!2,", ";2,"};

constexpr std::array<const char*, 256> make_flag_table() {
    std::array<const char*, 256> table{};
    table['D'] = "draft";
    table['F'] = "flagged";
    table['P'] = "passed";
    table['R'] = "replied";
    table['S'] = "seen";
    table['T'] = "trashed";
    return table;
}
constexpr auto kFlagWords = make_flag_table();

constexpr const char* kConversionError = "Failed to convert filesystem path to UTF-8";

// A name for standard error: a byte that is not part of valid UTF-8 shows as
// U+FFFD, so one odd name does not stop the listing, and control characters
// (C0, DEL, C1) and the characters that reorder displayed text show as
// \xHH, so a file name can neither drive the terminal nor disguise itself.
std::string printable(const fs::path& path) {
    std::string out;
    append_terminal_safe_name(out, path.native());
    return out;
}

// Directory names are compared as bytes: a name that is not UTF-8 can never
// equal "cur" or "new", so it needs no conversion to be told apart.
// What the name is (unknown when it cannot be looked at).
platform::EntryType entry_type(const fs::path& path, bool follow_links) {
    platform::PathStatus status;
    (void)platform::path_status(path, follow_links, status);
    return status.type;
}

bool is_cur_or_new(const fs::path& directory) {
    const std::string name = ascii_lower(directory.filename().native());
    return name == "cur" || name == "new";
}

// One message file: where the listing found it, and where it lies beneath the
// root with every link resolved. The second is both the record's key and the
// only name the file is opened by, beneath the root and with no link
// followed, so nothing swapped into the tree later can lead out of it.
struct MaildirFile {
    fs::path path;
    // Mostly the second is the tail of the first, from `tail` on, so a list
    // of many files holds each name once; the others (links, and files below
    // a cur or new that is a link) are kept aside, at `resolved`.
    std::uint32_t tail = 0;
    std::uint32_t resolved = kNotResolved;
    static constexpr std::uint32_t kNotResolved = 0xFFFFFFFF;
};

std::string join_beneath(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

struct Listing {
    const fs::path& root_path;
    int root = -1;
    SourceWarningSink warn;
    std::vector<MaildirFile> files;
    std::vector<std::string> resolved;
    std::uint64_t skipped_links = 0;
    // Links the direct listings skipped, by path: the walk comes across them
    // again, and one link draws one warning.
    std::set<std::string> listed_links;

    void add(fs::path path, std::string beneath) {
        const std::string& native = path.native();
        MaildirFile file;
        if (native.size() > beneath.size() && native.ends_with(beneath) &&
            native[native.size() - beneath.size() - 1] == '/') {
            file.tail = static_cast<std::uint32_t>(native.size() - beneath.size());
        } else {
            file.resolved = static_cast<std::uint32_t>(resolved.size());
            resolved.push_back(std::move(beneath));
        }
        file.path = std::move(path);
        files.push_back(std::move(file));
    }
    std::string_view beneath(const MaildirFile& file) const {
        if (file.resolved != MaildirFile::kNotResolved) return resolved[file.resolved];
        return std::string_view(file.path.native()).substr(file.tail);
    }

    // Every warning about a link not taken counts towards the same ten.
    void skip_link(const char* what, const fs::path& path) {
        if (skipped_links < kLinkWarnings) warn(std::string(what) + printable(path) + "\n");
        ++skipped_links;
    }
    bool skipped_when_listed(const fs::path& path) const {
        return listed_links.contains(path.lexically_normal().native());
    }

    // Where `path`, a link, leads beneath the root, links resolved; nothing
    // when it leads out of the tree (or cannot be resolved).
    std::optional<std::string> resolve_beneath(const fs::path& path) const {
        fs::path relative;
        if (platform::relative_path(path, root_path, relative) != 0 || relative.empty()) return std::nullopt;
        const std::string& text = relative.native();
        if (text == "." || text == ".." || text.starts_with("../") || text.starts_with('/')) return std::nullopt;
        return text;
    }
};

int open_directory_beneath(const Listing& listing, const std::string& beneath, platform::UniqueFd& out) {
    if (listing.root < 0) return ENOENT;
    return platform::open_beneath(listing.root, beneath, true, true, out);
}

[[noreturn]] void fail_listing(const fs::path& directory, int error) {
    throw std::runtime_error("Cannot enumerate Maildir directory: " + path_to_utf8(directory) + ": " +
                             std::generic_category().message(error));
}

void collect_maildir_files(const fs::path& directory, std::string beneath, Listing& listing) {
    if (entry_type(directory, true) != platform::EntryType::directory) return;
    platform::UniqueFd dir;
    int error = open_directory_beneath(listing, beneath, dir);
    // A link as the last name reads as "not a directory" to an open that
    // asks for one and follows no link.
    if ((error == ELOOP || error == ENOTDIR) && entry_type(directory, false) == platform::EntryType::symlink) {
        // cur or new is itself a link: listed only where it stays in the tree.
        const std::optional<std::string> resolved = listing.resolve_beneath(directory);
        if (!resolved) {
            listing.skip_link("tarnwick: warning: skipping Maildir link outside the tree: ", directory);
            return;
        }
        beneath = *resolved;
        error = open_directory_beneath(listing, beneath, dir);
    }
    if (error != 0) fail_listing(directory, error);
    std::vector<platform::DirectoryEntry> entries;
    if (error = platform::list_directory(dir.get(), entries); error != 0) fail_listing(directory, error);
    // The listing's own order is arbitrary here; by name, the warnings about
    // skipped links come out the same on every run.
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name < b.name; });
    for (platform::DirectoryEntry& entry : entries) {
        fs::path path = directory / entry.name;
        platform::EntryType type = entry.type;
        // The listing's type is the name's own, never a link's target.
        if (type == platform::EntryType::unknown) type = entry_type(path, false);
        if (type == platform::EntryType::symlink) {
            listing.skip_link("tarnwick: warning: skipping Maildir link/reparse entry: ", path);
            listing.listed_links.insert(path.lexically_normal().native());
            continue;
        }
        if (type == platform::EntryType::regular) {
            listing.add(std::move(path), join_beneath(beneath, entry.name));
        }
    }
}

// Every file below the root whose own directory is named cur or new. Links to
// directories are not followed; a link to a file is taken only where it
// resolves to a file beneath the root. A directory that cannot be opened or
// read is named on standard error and the walk goes on: what it held may be
// mail, so leaving it out quietly would report a partial run as a whole one.
// The entries read before a listing failed are still taken.
void walk_maildir_tree(Listing& listing) {
    struct Pending {
        fs::path path;
        std::string beneath;
    };
    std::vector<Pending> pending;
    pending.push_back(Pending{listing.root_path, std::string()});
    while (!pending.empty()) {
        const Pending directory = std::move(pending.back());
        pending.pop_back();
        std::vector<platform::DirectoryEntry> entries;
        platform::UniqueFd dir;
        int error = open_directory_beneath(listing, directory.beneath, dir);
        if (error == 0) error = platform::list_directory(dir.get(), entries);
        if (error != 0) {
            listing.warn("tarnwick: warning: cannot read Maildir directory: " + printable(directory.path) + ": " +
                         std::generic_category().message(error) + "\n");
        }
        // By name, so the warnings come out the same on every run; the
        // directories go on the stack in reverse, to be walked in name order.
        std::sort(entries.begin(), entries.end(),
                  [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name < b.name; });
        const std::size_t first_pushed = pending.size();
        // A root written with a trailing separator still has its own name.
        const bool mail_directory = is_cur_or_new(directory.path.has_filename() ? directory.path
                                                                                : directory.path.parent_path());
        for (const platform::DirectoryEntry& entry : entries) {
            fs::path path = directory.path / entry.name;
            platform::EntryType type = entry.type;
            if (type == platform::EntryType::unknown) type = entry_type(path, false);
            if (type == platform::EntryType::directory) {
                pending.push_back(Pending{std::move(path), join_beneath(directory.beneath, entry.name)});
                continue;
            }
            if (!mail_directory) continue;
            if (type == platform::EntryType::regular) {
                listing.add(std::move(path), join_beneath(directory.beneath, entry.name));
            } else if (type == platform::EntryType::symlink &&
                       entry_type(path, true) == platform::EntryType::regular) {
                std::optional<std::string> resolved = listing.resolve_beneath(path);
                if (resolved) {
                    listing.add(std::move(path), std::move(*resolved));
                } else if (!listing.skipped_when_listed(path)) {
                    listing.skip_link("tarnwick: warning: skipping Maildir link outside the tree: ", path);
                }
            }
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_pushed), pending.end());
    }
}

std::vector<std::string> maildir_flags(const fs::path& path) {
    const std::string name = path.filename().native();
    std::size_t marker = std::string::npos;
    for (std::string_view candidate : kInfoMarkers) {
        const std::size_t found = name.rfind(candidate);
        if (found != std::string::npos && (marker == std::string::npos || found > marker)) marker = found;
    }
    std::vector<std::string> flags;
    if (marker == std::string::npos) {
        if (iequals(path.parent_path().filename().native(), "new")) flags.emplace_back("new");
        return flags;
    }
    const std::size_t comma = name.find(',', marker);
    for (std::size_t i = comma + 1; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (kFlagWords[byte] != nullptr) {
            flags.emplace_back(kFlagWords[byte]);
        } else {
            flags.push_back(std::string("unknown:") + name[i]);
        }
    }
    return flags;
}

std::string system_text(int error) { return std::generic_category().message(error); }

// The file opened beneath the root by its resolved name, with no link
// followed; its size and type are those of the descriptor, so whatever is put
// in the file's place after the listing is refused rather than read.
void read_maildir_file(int root, const fs::path& path, std::string_view beneath, std::uint64_t limit,
                       SourceRecord& record) {
    const std::string& shown = record.source;
    platform::UniqueFd fd;
    int error = root < 0 ? ENOENT : platform::open_beneath(root, beneath, false, true, fd);
    if (error == ENOENT || error == ENOTDIR) {
        // Gone since the listing.
        record.error = "Cannot determine input file size: " + shown + ": " + system_text(error);
        return;
    }
    if (error == ELOOP || error == EXDEV) {
        record.error = "Cannot open input file: " + shown + ": link not followed";
        return;
    }
    if (error != 0) {
        record.error = "Cannot open input file: " + shown;
        return;
    }
    platform::FileStatus status;
    if (error = platform::file_status(fd.get(), status); error == 0 && !status.regular) {
        error = status.directory ? EISDIR : ENOTSUP;
    }
    if (error != 0) {
        record.error = "Cannot determine input file size: " + shown + ": " + system_text(error);
        return;
    }
    if (status.size > limit) {
        record.error = "Message exceeds configured maximum size: " + shown;
        return;
    }
    try {
        record.raw = read_open_file(fd.get(), status.size, path);
    } catch (const std::exception& failure) {
        record.error = failure.what();
        record.raw.clear();
    }
}

}  // namespace

std::uint64_t read_maildir(const SourceRequest& request, const RecordHandler& handler) {
    const fs::path& root = request.input_path;
    platform::UniqueFd root_fd;
    // The root is the user's choice, links included; a root that cannot be
    // opened holds no messages to be found.
    (void)platform::open_directory(root, root_fd);
    Listing listing{root, root_fd.get(), request.warn, {}, {}, 0, {}};
    const std::string root_name = ascii_lower(path_to_utf8(root.filename()));
    if (root_name == "cur" || root_name == "new") {
        collect_maildir_files(root, std::string(), listing);
    } else {
        collect_maildir_files(root / "cur", "cur", listing);
        collect_maildir_files(root / "new", "new", listing);
    }
    if (request.recursive) walk_maildir_tree(listing);
    if (listing.skipped_links > kLinkWarnings) {
        request.warn("tarnwick: warning: skipped " + std::to_string(listing.skipped_links - kLinkWarnings) +
                     " further Maildir link/reparse entries\n");
    }

    // Byte order of the whole path: the UTF-8 order for UTF-8 names, and a
    // place in the same order for a name that is not UTF-8, whose record then
    // fails on its own.
    std::vector<MaildirFile>& files = listing.files;
    std::sort(files.begin(), files.end(),
              [](const MaildirFile& a, const MaildirFile& b) { return a.path.native() < b.path.native(); });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const MaildirFile& a, const MaildirFile& b) { return a.path == b.path; }),
                files.end());
    if (files.empty()) throw std::runtime_error("No Maildir messages found under: " + path_to_utf8(root));

    RecordGate gate(request, handler);
    std::uint64_t counter = 0;
    for (const MaildirFile& file : files) {
        const std::uint64_t index = ++counter;
        const RecordGate::Verdict verdict = gate.admit(index);
        if (verdict == RecordGate::Verdict::skip) continue;
        if (verdict == RecordGate::Verdict::stop) break;

        SourceRecord record;
        record.index = index;
        record.kind = source_kind_name(SourceKind::maildir);
        record.source = file.path.native();
        // '/' is the only separator here: a backslash belongs to the name.
        record.key = listing.beneath(file);
        record.flags = maildir_flags(file.path);
        if (!is_valid_utf8(record.source) || !is_valid_utf8(record.key)) {
            // The bytes stay as the best description of the file; writers
            // sanitise what they print.
            record.error = kConversionError;
        } else {
            read_maildir_file(root_fd.get(), file.path, record.key, request.max_message_bytes, record);
        }
        if (!gate.hand_over(std::move(record))) break;
    }
    return gate.handed_over();
}

}  // namespace tarnwick
