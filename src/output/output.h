// Output files: the contained file writer every created file goes through,
// safe file names for names taken from messages, and the writing of
// extracted parts and saved attachments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"
#include "util/util.h"

namespace tarnwick {

// Knobs for tests of the writer; the defaults are what the program uses.
struct ContainedWriteOptions {
    // openat2 resolves beneath the root when the kernel has it; false forces
    // the element-by-element O_NOFOLLOW walk used where it is missing.
    bool use_openat2 = true;
    // An unnamed O_TMPFILE file holds the content until it is named; false
    // forces the hidden name used where O_TMPFILE is missing (and stages
    // nothing ahead).
    bool use_unnamed_file = true;
    // Called after the directories are resolved and the target checked, just
    // before the content is created: lets a test swap things under the writer.
    std::function<void()> after_resolve;
    // Called once the content is written, just before the checks that come
    // before it is given the target's name.
    std::function<void()> before_commit;
    // Called after the last check, just before the content is linked (or,
    // replacing a file, renamed) to the target's name.
    std::function<void()> before_rename;
};

// Writes `bytes` as the whole content of the regular file `target`, which must
// lie inside `root` (empty: the parent of `target`, or "." for a bare name).
// Missing directories are created beneath the root one element at a time and
// no symbolic link is followed anywhere on the way. The content is written to
// an unnamed file in the target's directory and only then linked to its name,
// so a failure or a kill leaves an existing file as it was and no partial
// file, nor any other name, behind;
// without `overwrite` an existing name is refused, with it a regular file is
// replaced atomically. Failures throw std::runtime_error with the user's text.
void write_contained_file(const std::filesystem::path& target, std::string_view bytes, bool overwrite,
                          const std::filesystem::path& root);
void write_contained_file(const std::filesystem::path& target, std::string_view bytes, bool overwrite,
                          const std::filesystem::path& root, const ContainedWriteOptions& options);

// A file written piece by piece, under the same rules as
// write_contained_file: the target is resolved and refused (an escape, a
// link, an existing name without `overwrite`) when the stream is made; the
// content goes to an unnamed file in the target's directory (a hidden name,
// removed by an ending signal, where there are none), and only commit gives
// it the target's name, after the checks have passed again. A stream
// destroyed before its commit leaves no file behind. Failures throw std::runtime_error with the user's text
// ("Failed while writing output file: " + target for a failed write).
class ContainedFileStream {
public:
    ContainedFileStream(const std::filesystem::path& target, bool overwrite, const std::filesystem::path& root,
                        const ContainedWriteOptions& options = {});
    ContainedFileStream(const ContainedFileStream&) = delete;
    ContainedFileStream& operator=(const ContainedFileStream&) = delete;
    ~ContainedFileStream();
    void write(std::string_view bytes);
    void commit();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A file's content written ahead of its turn, by whichever thread holds its
// bytes, into the folder a run writes its files into; write_contained_file
// gives it its name at its turn. Always unnamed, so that nothing shows
// while it waits; destroyed before it is named, it leaves no trace. Empty
// when nothing was staged. Move-only.
class StagedContent {
public:
    struct State;  // the staged file and the folder it lies in
    StagedContent();
    explicit StagedContent(std::unique_ptr<State> state);
    StagedContent(StagedContent&&) noexcept;
    StagedContent& operator=(StagedContent&&) noexcept;
    ~StagedContent();
    bool empty() const { return !state_; }
    std::unique_ptr<State> take();

private:
    std::unique_ptr<State> state_;
};

// The folder a run writes its files into, opened as write_contained_file
// opens a root, with no link followed, but creating nothing; one descriptor
// of it serves every file staged there at a time, of every record.
class StagingFolder {
public:
    struct Folder;
    StagingFolder(const std::filesystem::path& folder, const ContainedWriteOptions& options);
    explicit StagingFolder(const std::filesystem::path& folder) : StagingFolder(folder, ContainedWriteOptions{}) {}
    ~StagingFolder();
    // False when the folder is missing or cannot be opened: nothing is staged.
    bool open() const { return folder_ != nullptr; }
    // Writes `bytes` into a new staged file; empty when that cannot be done
    // now (the folder is not open or has no unnamed files, the descriptors
    // the process may hold for staging are taken, a disk was found full, the
    // write failed), and then the write at its turn writes the bytes itself,
    // with the outcome it has then.
    StagedContent stage(std::string_view bytes) const;

private:
    std::shared_ptr<const Folder> folder_;
};

// write_contained_file with the content staged ahead: the same checks, the
// same refusals and the same result, with the staged file given the name.
// Content that cannot be moved to the target's directory (another file
// system), content given back when a write in turn found the disk full, and
// the replacement of an existing file, whose permissions the new one takes,
// are written from `bytes` as without it. A write in turn that finds the
// disk full gives back all content staged ahead and is tried once more.
// `staged` is used up.
void write_contained_file(const std::filesystem::path& target, std::string_view bytes, bool overwrite,
                          const std::filesystem::path& root, StagedContent& staged);
void write_contained_file(const std::filesystem::path& target, std::string_view bytes, bool overwrite,
                          const std::filesystem::path& root, StagedContent& staged,
                          const ContainedWriteOptions& options);

// The descriptors a run that writes files keeps for its own beyond those of
// content staged ahead, with `threads` threads; and whether the process
// has that many to spare now (else the run keeps to one thread, which needs
// no more than the files it writes in turn).
std::uint64_t run_descriptor_reserve(unsigned threads);
bool descriptors_for_threads(unsigned threads);

// One file-name element safe to create in any output directory (and portable
// to Windows), made from an untrusted suggestion; `fallback` (already safe)
// when nothing usable is left. Never fails.
std::string safe_output_file_name(std::string_view suggested, std::string_view fallback);

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::string truncate_utf8(std::string_view text, std::uint64_t limit);

// ---- Extracted parts and saved attachments ----

// The file extension (dot included) for a media type; ".bin" for any type
// not in the table.
std::string extension_for_media_type(std::string_view media_type);

// `root` joined with the message's own directory name: "record-", the
// 1-based index zero-padded to six digits, "-", and 12 hex digits of the
// SHA-256 of source, key and index. Creates nothing.
std::filesystem::path record_output_directory(const std::filesystem::path& root, const ParsedMessage& message);

// Where bulk extraction writes `part` of `message` under the `--output`
// directory `root`.
std::filesystem::path bulk_extract_path(const std::filesystem::path& root, const ParsedMessage& message,
                                        const MimePart& part);

// Writes every attachment in the subtree of `part` (pre-order) into
// `directory`, checking the run-time and saved-byte budgets before each;
// prints each written path and a line feed to `out`. Every file is contained
// in `root`, the directory the user named (`directory` itself, or the
// folder that holds the record's own directory). Returns the number of
// files written.
// `staged`, when given, holds the content of the attachments in that order
// staged ahead (stage_attachments); the write of each takes its own.
// `written`, when given, grows by one with each file written and printed, so
// that the files of a walk that then fails are counted too.
std::uint64_t save_attachments(const ParsedMessage& message, const MimePart& part,
                               const std::filesystem::path& directory, const std::filesystem::path& root,
                               bool overwrite, RunBudgetState& budgets, std::ostream& out,
                               std::span<StagedContent> staged = {}, std::uint64_t* written = nullptr);

// The content of every attachment that save_attachments would write from the
// subtree of `part`, in its order, staged in `folder` (the folder the user
// gave) ahead of the record's turn: the bytes are written where they were
// decoded, and only named at the turn. An attachment that is refused at its
// turn (decode-truncated), or that cannot be staged now, has an empty entry.
// The folder is opened at the first attachment.
std::vector<StagedContent> stage_attachments(const ParsedMessage& message, const MimePart& part,
                                             const std::filesystem::path& folder,
                                             const ContainedWriteOptions& options = {});

}  // namespace tarnwick
