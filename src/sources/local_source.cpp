// Local inputs: deciding what the input is, dispatching to its reader, and the
// single-record readers for one message file and standard input.
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "sources/detail/mbox_format.h"
#include "sources/sources.h"

namespace tarnwick {
namespace {

constexpr std::size_t kStdinChunk = 65536;

std::string system_text(int error) { return std::generic_category().message(error); }

// The first bytes of a file decide between one message and an mbox.
bool starts_with_from_line(const std::filesystem::path& path) {
    platform::UniqueFd file;
    if (platform::open_read_only(path, file) != 0) {
        throw std::runtime_error("Cannot open input file: " + path_to_utf8(path));
    }
    char head[5];
    // A read error leaves fewer than five bytes: the file is taken as one
    // message, and reading it then reports the error on its record.
    std::size_t got = 0;
    const int error = platform::read_full(file.get(), head, sizeof head, got);
    return error == 0 && got == 5 && std::memcmp(head, "From ", 5) == 0;
}

}  // namespace

void write_source_warning(std::string_view line) { (void)platform::write_all(2, line.data(), line.size()); }

SourceKind resolve_source_kind(const SourceRequest& request) {
    if (request.kind != SourceKind::auto_) return request.kind;
    if (request.read_stdin) return SourceKind::stdin_;

    const std::filesystem::path& path = request.input_path;
    // One status query answers both questions, so a path cannot look like a
    // directory to the first test and like something else to the second.
    platform::PathStatus status;
    const int error = platform::path_status(path, true, status);
    if (error == 0 && status.type == platform::EntryType::directory) return SourceKind::maildir;
    if (error != 0 || status.type != platform::EntryType::regular) {
        throw std::runtime_error("Input path is not a regular file or directory: " + path_to_utf8(path));
    }
    const std::string extension = ascii_lower(path_to_utf8(path.extension()));
    if (extension == ".mbox" || extension == ".mbx") return SourceKind::mbox;
    return starts_with_from_line(path) ? SourceKind::mbox : SourceKind::eml;
}

void visit_local_source(const SourceRequest& request, SourceKind resolved_kind, const RecordHandler& handler) {
    switch (resolved_kind) {
        case SourceKind::stdin_:
        case SourceKind::eml:
            read_single_message(request, resolved_kind, handler);
            return;
        case SourceKind::mbox:
            read_mbox(request, handler);
            return;
        case SourceKind::maildir:
            read_maildir(request, handler);
            return;
        case SourceKind::imap:
        case SourceKind::pop3:
        case SourceKind::smtp:
            throw std::runtime_error("Remote sources must be visited through the libcurl backend");
        default:
            throw std::runtime_error("Unable to resolve input source kind");
    }
}

void visit_local_source(const SourceRequest& request, const RecordHandler& handler) {
    visit_local_source(request, resolve_source_kind(request), handler);
}

void read_single_message(const SourceRequest& request, SourceKind kind, const RecordHandler& handler) {
    RecordGate gate(request, handler);
    if (gate.admit(1) != RecordGate::Verdict::take) return;

    SourceRecord record;
    record.index = 1;
    record.kind = source_kind_name(kind);
    if (request.read_stdin) {
        record.source = "stdin";
        record.key = "stdin";
    } else {
        record.source = path_to_utf8(request.input_path);
        record.key = path_to_utf8(request.input_path.filename());
    }

    try {
        if (request.read_stdin) {
            bool exceeded = false;
            record.raw = read_stdin_limited(request.max_message_bytes, exceeded);
            if (exceeded) record.error = "Message exceeds configured maximum size";
            // `zcat box.gz | tarnwick inspect -` is an everyday mistake; one
            // record of the whole mbox would pass for a result.
            if (looks_like_mbox(record.raw)) {
                request.warn(
                    "tarnwick: warning: standard input looks like an mbox and is read as one message; "
                    "use --source mbox /dev/stdin\n");
            }
        } else {
            read_message_file(request.input_path, request.max_message_bytes, record);
        }
    } catch (const std::exception& failure) {
        record.error = failure.what();
        record.raw.clear();
    }
    gate.hand_over(std::move(record));
}

void read_message_file(const std::filesystem::path& path, std::uint64_t limit, SourceRecord& record) {
    try {
        if (check_input_file_size(path, limit, record.error)) return;
        std::optional<std::string> bytes = read_whole_file(path, limit);
        if (bytes) {
            record.raw = std::move(*bytes);
        } else {
            record.error = "Message exceeds configured maximum size: " + record.source;
        }
    } catch (const std::exception& failure) {
        record.error = failure.what();
        record.raw.clear();
    }
}

std::string read_descriptor_limited(int fd, std::uint64_t limit, bool& exceeded) {
    exceeded = false;
    std::string result;
    std::array<char, kStdinChunk> chunk;
    for (;;) {
        std::size_t n = 0;
        // A run whose time may run out waits for the input where the clock
        // can end the wait.
        if (platform::waits_are_bounded()) (void)platform::wait_socket(fd, false, -1);
        if (platform::read_some(fd, chunk.data(), chunk.size(), n) != 0) {
            throw std::runtime_error("Failed while reading standard input");
        }
        if (n == 0) break;
        const auto count = static_cast<std::uint64_t>(n);
        if (count > limit || limit - count < result.size()) {
            exceeded = true;
            std::string().swap(result);
            break;
        }
        result.append(chunk.data(), n);
    }
    return result;
}

std::string read_stdin_limited(std::uint64_t limit, bool& exceeded) { return read_descriptor_limited(0, limit, exceeded); }

bool check_input_file_size(const std::filesystem::path& path, std::uint64_t limit, std::string& error) {
    platform::PathStatus status;
    int failure = platform::path_status(path, true, status);
    if (failure == 0 && status.type == platform::EntryType::directory) failure = EISDIR;
    if (failure == 0 && status.type != platform::EntryType::regular) failure = ENOTSUP;
    if (failure != 0) {
        error = "Cannot determine input file size: " + path_to_utf8(path) + ": " + system_text(failure);
        return true;
    }
    if (status.size <= limit) return false;
    error = "Message exceeds configured maximum size: " + path_to_utf8(path);
    return true;
}

}  // namespace tarnwick
