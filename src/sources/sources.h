// Local message sources: input kind resolution, the single-message, standard
// input, mbox and Maildir readers, record selection and SourceRecord.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace tarnwick {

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
// A record is its provenance and either its bytes or the error that stands
// in for them.
struct SourceRecord : Provenance {
    std::string raw;
    std::string error;
};

using RecordHandler = std::function<bool(SourceRecord&&)>;
// Where a source's warnings about the source itself go (a skipped link in a
// Maildir, say): one whole line at a time, in the order they arise. The sink
// carries its own target, so a run on several threads queues them with its
// records.
using SourceWarningSink = std::function<void(std::string_view line)>;
// Writes the line to standard error.
void write_source_warning(std::string_view line);

// Large buffers of records that are done with, kept for the next large
// records' bytes. A record of many megabytes grown piece by piece from the
// read buffer takes a mapping of its own, and a mapping is fresh pages,
// faulted in one by one: on a run of such records the reader paid that for
// every record. The largest given are kept: one on one CPU, where the next
// record takes it back, and two on several, where one large record renders
// and one waits while the next is read. Safe to use from any thread.
class RecordBuffers {
public:
    // Smaller buffers are not kept: the allocator reuses their pages itself.
    static constexpr std::size_t min_bytes = std::size_t{1} << 20;
    static constexpr std::size_t max_kept = 2;
    // Keeps up to `keep` buffers (at most max_kept).
    explicit RecordBuffers(std::size_t keep) : keep_(keep < max_kept ? keep : max_kept) {}
    // An empty buffer with room for `size` bytes, the smallest kept one
    // that has it; else a string of no more than its own small room.
    std::string take(std::size_t size);
    // Keeps an emptied buffer of a record done with, when it is large and
    // a place is free or holds a smaller one; the other is let go of.
    void give(std::string&& buffer);

private:
    std::mutex mutex_;
    std::size_t keep_;
    std::string kept_[max_kept];
};

struct SourceRequest {
    SourceKind kind = SourceKind::auto_;
    std::filesystem::path input_path;
    bool read_stdin = false;
    bool recursive = false;
    std::uint64_t max_messages = 0;
    RecordSelection records;
    std::uint64_t max_message_bytes = 268435456;
    SourceWarningSink warn = &write_source_warning;
    // Set by a run that takes no further record (its output failed, or a
    // record ended it): the reader gives up where it stands rather than read
    // on to its next hand-over. None: the hand-over alone stops the source.
    const std::atomic<bool>* stop = nullptr;
    // Where a source that grows a record's bytes piece by piece takes a
    // large buffer from; none: it grows its own.
    RecordBuffers* buffers = nullptr;
    // Called by a source before a record's bytes outgrow a small buffer of
    // their own, where it would take a large one from `buffers`: a run on
    // several threads waits there while as many large records as `buffers`
    // keeps are in flight, since one of their buffers then comes back for
    // this record, where reading on would fault in a fresh one. None: the
    // source never waits.
    const std::function<void()>* wait_for_buffer = nullptr;
    // Called by a source before a read that would wait for its input (a pipe
    // or a FIFO with nothing ready), as far as it can tell without waiting:
    // a run on several threads then hands on at once what it was gathering
    // to hand over together. None: the source never asks.
    const std::function<void()>* before_input_wait = nullptr;
};

// The one place --records and --max-messages are applied. Every source asks
// it about each record in turn, before reading the record's bytes, and hands
// the admitted records over through it.
class RecordGate {
public:
    RecordGate(const SourceRequest& request, const RecordHandler& handler)
        : selection_(request.records), max_messages_(request.max_messages), stop_(request.stop), handler_(handler) {}

    enum class Verdict { skip, take, stop };
    // `index` is the record's 1-based position in the source. A record the
    // selection leaves out is skipped; a selected one after --max-messages
    // records have been taken ends the source. Every record taken is handed
    // over unless the run stops first, so a source that takes a few records
    // ahead of handing them over (a pipelined fetch) stops where the others do.
    Verdict admit(std::uint64_t index) {
        if (stopped()) return Verdict::stop;
        if (!selection_.selects(index)) return Verdict::skip;
        if (max_messages_ != 0 && taken_ >= max_messages_) return Verdict::stop;
        ++taken_;
        return Verdict::take;
    }
    // Hands an admitted record to the handler; false when the source must stop.
    bool hand_over(SourceRecord&& record) {
        if (stopped()) return false;  // a message the reader gave up inside is never handed over
        ++handed_over_;
        return handler_(std::move(record));
    }
    std::uint64_t handed_over() const { return handed_over_; }
    // True once the run has asked the source to stop.
    bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

private:
    const RecordSelection& selection_;
    std::uint64_t max_messages_;
    std::uint64_t taken_ = 0;
    const std::atomic<bool>* stop_;
    const RecordHandler& handler_;
    std::uint64_t handed_over_ = 0;
};

// ---- Local sources ----
// What a local input is; never auto. Runtime errors for a path that is
// neither a regular file nor a directory, or a file that cannot be opened.
SourceKind resolve_source_kind(const SourceRequest& request);
// Runs the reader of an already resolved kind. The caller resolves once and
// passes the answer on, so the framing it chose and the reader always agree
// even when the input changes in between.
void visit_local_source(const SourceRequest& request, SourceKind resolved_kind, const RecordHandler& handler);
// Resolves the kind itself, then runs its reader.
void visit_local_source(const SourceRequest& request, const RecordHandler& handler);
// One record from the input file or standard input; `kind` (stdin or eml)
// becomes the record's kind.
void read_single_message(const SourceRequest& request, SourceKind kind, const RecordHandler& handler);
// All of standard input, up to `limit` bytes; over the limit `exceeded` is
// set and the result is empty. Throws "Failed while reading standard input".
std::string read_stdin_limited(std::uint64_t limit, bool& exceeded);
// The same over any open descriptor.
std::string read_descriptor_limited(int fd, std::uint64_t limit, bool& exceeded);
// True when `error` was written and the file must not be read.
bool check_input_file_size(const std::filesystem::path& path, std::uint64_t limit, std::string& error);
// Reads one message file into `record.raw` under the size limit, or sets
// `record.error`: the size is checked before the read and again on the file
// that is opened, since the file may have been replaced in between.
void read_message_file(const std::filesystem::path& path, std::uint64_t limit, SourceRecord& record);

// Splits an mbox file into records (kind mbox).
void read_mbox(const SourceRequest& request, const RecordHandler& handler);
// Reads a Maildir tree (kind maildir); returns the number of records handed over.
std::uint64_t read_maildir(const SourceRequest& request, const RecordHandler& handler);

}  // namespace tarnwick
