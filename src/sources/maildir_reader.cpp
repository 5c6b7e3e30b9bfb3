// The Maildir reader: list cur and new (and, when asked, every cur and new
// below the input), order the files by the bytes of their paths, and read the
// selected ones one at a time.
#include <algorithm>
#include <array>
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

struct Listing {
    std::vector<fs::path> files;
    std::uint64_t skipped_links = 0;
};

void collect_maildir_files(const fs::path& directory, Listing& listing, SourceWarningSink warn) {
    if (entry_type(directory, true) != platform::EntryType::directory) return;
    std::vector<platform::DirectoryEntry> entries;
    if (const int error = platform::list_directory(directory, entries); error != 0) {
        throw std::runtime_error("Cannot enumerate Maildir directory: " + path_to_utf8(directory) + ": " +
                                 std::generic_category().message(error));
    }
    // The listing's own order is arbitrary here; by name, the warnings about
    // skipped links come out the same on every run.
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name < b.name; });
    for (const platform::DirectoryEntry& entry : entries) {
        fs::path path = directory / entry.name;
        if (entry_type(path, false) == platform::EntryType::symlink) {
            if (listing.skipped_links < kLinkWarnings) {
                warn("tarnwick: warning: skipping Maildir link/reparse entry: " + printable(path) + "\n");
            }
            ++listing.skipped_links;
            continue;
        }
        platform::EntryType type = entry.type;
        if (type == platform::EntryType::unknown || type == platform::EntryType::symlink) {
            type = entry_type(path, true);
        }
        if (type == platform::EntryType::regular) listing.files.push_back(std::move(path));
    }
}

// Every file below `root` whose own directory is named cur or new. Links to
// directories are not followed. A directory that cannot be opened or read is
// named on standard error and the walk goes on: what it held may be mail, so
// leaving it out quietly would report a partial run as a whole one. The
// entries read before a listing failed are still taken.
void walk_maildir_tree(const fs::path& root, std::vector<fs::path>& files, SourceWarningSink warn) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path directory = std::move(pending.back());
        pending.pop_back();
        std::vector<platform::DirectoryEntry> entries;
        if (const int error = platform::list_directory(directory, entries); error != 0) {
            warn("tarnwick: warning: cannot read Maildir directory: " + printable(directory) + ": " +
                          std::generic_category().message(error) + "\n");
        }
        // Names in descending order, so the stack hands out directories in
        // ascending order and the warnings come out the same on every run.
        std::sort(entries.begin(), entries.end(),
                  [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name > b.name; });
        for (const platform::DirectoryEntry& entry : entries) {
            fs::path path = directory / entry.name;
            platform::EntryType own_type = entry.type;
            if (own_type == platform::EntryType::unknown) own_type = entry_type(path, false);
            if (own_type == platform::EntryType::directory) {
                pending.push_back(std::move(path));
                continue;
            }
            platform::EntryType type = own_type;
            if (type == platform::EntryType::symlink || type == platform::EntryType::unknown) {
                type = entry_type(path, true);
            }
            if (type == platform::EntryType::regular && is_cur_or_new(path.parent_path())) {
                files.push_back(std::move(path));
            }
        }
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

std::string maildir_key(const fs::path& path, const fs::path& root) {
    fs::path relative;
    if (platform::relative_path(path, root, relative) != 0) relative = path.filename();
    // '/' is the only separator here: a backslash belongs to the name.
    return relative.native();
}

}  // namespace

std::uint64_t read_maildir(const SourceRequest& request, const RecordHandler& handler) {
    const fs::path& root = request.input_path;
    Listing listing;
    const std::string root_name = ascii_lower(path_to_utf8(root.filename()));
    if (root_name == "cur" || root_name == "new") {
        collect_maildir_files(root, listing, request.warn);
    } else {
        collect_maildir_files(root / "cur", listing, request.warn);
        collect_maildir_files(root / "new", listing, request.warn);
    }
    if (listing.skipped_links > kLinkWarnings) {
        request.warn("tarnwick: warning: skipped " + std::to_string(listing.skipped_links - kLinkWarnings) +
                      " further Maildir link/reparse entries\n");
    }
    if (request.recursive) walk_maildir_tree(root, listing.files, request.warn);

    // Byte order of the whole path: the UTF-8 order for UTF-8 names, and a
    // place in the same order for a name that is not UTF-8, whose record then
    // fails on its own.
    std::vector<fs::path>& files = listing.files;
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (files.empty()) throw std::runtime_error("No Maildir messages found under: " + path_to_utf8(root));

    RecordGate gate(request, handler);
    std::uint64_t counter = 0;
    for (const fs::path& path : files) {
        const std::uint64_t index = ++counter;
        const RecordGate::Verdict verdict = gate.admit(index);
        if (verdict == RecordGate::Verdict::skip) continue;
        if (verdict == RecordGate::Verdict::stop) break;

        SourceRecord record;
        record.index = index;
        record.kind = source_kind_name(SourceKind::maildir);
        record.source = path.native();
        record.key = maildir_key(path, root);
        record.flags = maildir_flags(path);
        if (!is_valid_utf8(record.source) || !is_valid_utf8(record.key)) {
            // The bytes stay as the best description of the file; writers
            // sanitise what they print.
            record.error = kConversionError;
        } else {
            read_message_file(path, request.max_message_bytes, record);
        }
        if (!gate.hand_over(std::move(record))) break;
    }
    return gate.handed_over();
}

}  // namespace tarnwick
