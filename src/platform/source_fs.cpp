// File-system queries of the message sources: status with or without links
// followed, directory listings as byte names, and the relative-path operation.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

EntryType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return EntryType::regular;
        case DT_DIR: return EntryType::directory;
        case DT_LNK: return EntryType::symlink;
        case DT_UNKNOWN: return EntryType::unknown;
        default: return EntryType::other;
    }
}

// A NUL inside a byte path would name some other, shorter path.
bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

// Directory streams are closed on every way out.
struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir != nullptr) ::closedir(dir);
    }
};

}  // namespace

int path_status(const std::filesystem::path& path, bool follow_links, PathStatus& out) {
    out = PathStatus{};
    if (path.empty() || has_nul(path)) {
        out.type = EntryType::missing;
        return path.empty() ? ENOENT : EINVAL;
    }
    struct stat st{};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        const int error = errno;
        out.type = (error == ENOENT || error == ENOTDIR) ? EntryType::missing : EntryType::unknown;
        return error;
    }
    out.type = type_of_mode(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return 0;
}

namespace {

int read_entries(DIR* dir, std::vector<DirectoryEntry>& entries) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        entries.push_back(DirectoryEntry{name, type_of_dirent(entry->d_type)});
    }
}

}  // namespace

int list_directory(int dir, std::vector<DirectoryEntry>& entries) {
    // A descriptor of its own for the stream, which closedir takes with it.
    int own = -1;
    for (;;) {
        own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own >= 0 || errno != EINTR) break;
    }
    if (own < 0) return errno;
    DirCloser stream{::fdopendir(own)};
    if (stream.dir == nullptr) {
        const int error = errno;
        ::close(own);
        return error;
    }
    return read_entries(stream.dir, entries);
}

int relative_path(const std::filesystem::path& path, const std::filesystem::path& base,
                  std::filesystem::path& out) {
    std::error_code ec;
    std::filesystem::path result = std::filesystem::relative(path, base, ec);
    if (ec) return ec.value() != 0 ? ec.value() : EINVAL;
    out = std::move(result);
    return 0;
}

}  // namespace tarnwick::platform
