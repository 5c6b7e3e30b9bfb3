// Strict UTF-8 checks for byte-string paths, and whole-file reading through
// the platform file layer.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/platform.h"
#include "util/util.h"

namespace tarnwick {

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (native.empty()) return {};
    if (!is_valid_utf8(native)) throw std::runtime_error("Failed to convert filesystem path to UTF-8");
    return native;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    if (!is_valid_utf8(text)) throw std::runtime_error("Invalid UTF-8 path argument");
    // A NUL byte is valid UTF-8 but cannot be part of a path here: the system
    // would silently use only the bytes before it.
    if (text.find('\0') != std::string_view::npos) throw std::runtime_error("Failed to convert UTF-8 path argument");
    return std::filesystem::path(std::string(text));
}

namespace {

// The path for an error message. A name read from a directory listing may
// not be UTF-8; its bytes are still the best description of the file, and
// the writers sanitise what they print.
const std::string& message_path(const std::filesystem::path& path) { return path.native(); }

[[noreturn]] void fail(const char* prefix, const std::filesystem::path& path) {
    throw std::runtime_error(std::string(prefix) + message_path(path));
}

constexpr std::size_t kStreamChunk = 64 * 1024;

// A pipe or device has no size to check up front: read it in chunks and stop
// as soon as the limit is passed, so at most one chunk beyond it is held.
std::optional<std::string> read_stream(const platform::UniqueFd& file, const std::filesystem::path& path,
                                       std::optional<std::uint64_t> max_bytes) {
    std::string data;
    for (;;) {
        std::size_t want = kStreamChunk;
        if (max_bytes) {
            // Ask for one byte past the limit at most, to tell "exactly at" from "over".
            const std::uint64_t cap = *max_bytes == std::numeric_limits<std::uint64_t>::max() ? *max_bytes : *max_bytes + 1;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cap - data.size()));
        }
        const std::size_t old_size = data.size();
        data.resize(old_size + want);
        std::size_t got = 0;
        if (platform::read_full(file.get(), data.data() + old_size, want, got) != 0) {
            fail("Failed while reading input file: ", path);
        }
        data.resize(old_size + got);
        if (max_bytes && data.size() > *max_bytes) return std::nullopt;
        if (got < want) return data;
    }
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes) {
    platform::UniqueFd file;
    if (platform::open_read_only(path, file) != 0) fail("Cannot open input file: ", path);
    platform::FileStatus status;
    if (platform::file_status(file.get(), status) != 0) fail("Cannot determine input file size: ", path);
    // A directory is not an input file, even though it can be opened here.
    if (status.directory) fail("Cannot open input file: ", path);
    if (!status.regular) return read_stream(file, path, max_bytes);

    // Size and limit are both taken from the file that is open, so a file
    // swapped or grown after the caller looked at it is never read past the
    // limit: it is read to the size measured here.
    if (max_bytes && status.size > *max_bytes) return std::nullopt;
    return read_open_file(file.get(), status.size, path);
}

}  // namespace

std::string read_open_file(int fd, std::uint64_t size, const std::filesystem::path& path) {
    if (size > std::numeric_limits<std::size_t>::max()) fail("Cannot determine input file size: ", path);
    std::string data;
    reserve_buffer(data, static_cast<std::size_t>(size));
    data.resize(static_cast<std::size_t>(size));
    if (!data.empty()) {
        std::size_t got = 0;
        if (platform::read_full(fd, data.data(), data.size(), got) != 0 || got != size) {
            fail("Failed while reading input file: ", path);
        }
    }
    return data;
}

void reserve_buffer(std::string& buffer, std::size_t size) {
    buffer.reserve(size);
    platform::advise_huge_pages(buffer.data(), buffer.capacity());
}

std::string read_whole_file(const std::filesystem::path& path) { return *read_file(path, std::nullopt); }

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return read_file(path, max_bytes);
}

}  // namespace tarnwick
