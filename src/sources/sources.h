// Local message sources: input kind resolution, the single-message, standard
// input, mbox and Maildir readers, record selection and SourceRecord.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace tarnwick {

enum class SourceKind : std::int32_t { auto_ = 0, stdin_ = 1, eml = 2, mbox = 3, maildir = 4, imap = 5, pop3 = 6, smtp = 7 };

inline bool is_remote_kind(SourceKind kind) {
    return kind == SourceKind::imap || kind == SourceKind::pop3 || kind == SourceKind::smtp;
}
const char* source_kind_name(SourceKind kind);

// ---- Record selection: 1-based inclusive ranges, sorted and merged ----
struct RecordRange {
    std::uint64_t first = 1;
    std::optional<std::uint64_t> last;  // empty: open end
    bool operator==(const RecordRange&) const = default;
};

struct RecordSelection {
    std::vector<RecordRange> ranges;  // empty selects every record
    bool selects(std::uint64_t index) const;  // O(log ranges)
    bool operator==(const RecordSelection&) const = default;
};

RecordSelection parse_record_selection(std::string_view text);
std::uint64_t parse_record_index(std::string_view text);
RecordSelection normalize_record_ranges(std::vector<RecordRange> ranges);
std::string format_record_selection(const RecordSelection& selection);

// ---- Records handed from a source to the record handler ----
struct SourceRecord {
    std::uint64_t index = 0;
    SourceKind kind = SourceKind::auto_;
    std::string source;
    std::string key;
    std::vector<std::string> flags;
    std::vector<std::string> warnings;
    std::string envelope;
    std::vector<NameValue> metadata;
    std::string raw;
    std::string error;
};

using RecordHandler = std::function<bool(SourceRecord&&)>;

struct SourceRequest {
    SourceKind kind = SourceKind::auto_;
    std::filesystem::path input_path;
    bool read_stdin = false;
    bool recursive = false;
    std::uint64_t max_messages = 0;
    RecordSelection records;
    std::uint64_t max_message_bytes = 268435456;
};

}  // namespace tarnwick
