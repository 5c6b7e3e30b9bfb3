/*
 * Checks how an mbox is split into message records, from whole fixture files down to the
 * Content-Length scan and a guess at whether bytes look like an mbox. Expected results come either
 * from tables written out by hand or from a plain reference model that is given the same bytes and
 * options as the reader. Tests that need files, pipes or fixtures go through the reading
 * functions; those that need exact control of failures, stops or read sizes hand split_mbox a byte
 * source of their own. Results reach the tests through a handler whose return value tells the
 * reader whether to go on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "mbox_reference.h"
#include "platform/platform.h"
#include "source_test_support.h"
#include "sources/detail/mbox_format.h"

namespace tarnwick {
namespace {

using testing_model::MboxModelOptions;
using testing_model::model_read_mbox;
using namespace testing_support;

// The same files as in the hand-written table of the first test, here run against the reference
// model with many options and buffer sizes. A new fixture needs an entry in both places to get
// both kinds of check.
const char* const kFixtures[] = {
    "separators.mbox",          "preamble.mbox",
    "no_separator.mbox",        "empty.mbox",
    "header_cut.mbox",          "crlf.mbox",
    "crlf_content_length.mbox", "final_from.mbox",
    "content_length_exact.mbox", "content_length_blank_after.mbox",
    "content_length_mid_line.mbox", "content_length_truncated.mbox",
    "content_length_counted_from.mbox", "content_length_values.mbox",
};

// Reads the file named in the request and returns what the handler collected. The default
// stop_after is the largest size_t, so no early stop happens in practice; a smaller value makes
// the handler end the read after that many records.
std::vector<SourceRecord> run_reader(const fs::path&, const SourceRequest& request, std::size_t buffer,
                                     std::size_t stop_after = static_cast<std::size_t>(-1)) {
    Collector collector;
    collector.stop_after = stop_after;
    read_mbox_buffered(request, collector.handler(), buffer);
    return std::move(collector.records);
}

// Sets only the kind and the path, so limits, selection and hooks keep the defaults of
// SourceRequest until a test changes them.
SourceRequest request_for(const fs::path& path) {
    SourceRequest request;
    request.kind = SourceKind::mbox;
    request.input_path = path;
    return request;
}

// What one record must hold. A key is the six-digit message number and the byte offset of its
// separator line: in header_cut.mbox the first message takes 19 + 19 + 11 bytes, so the second is
// message-000002@49. A file without a separator still gives one record, with the key "mbox" and
// the error set.
struct Expected {
    std::string key;
    std::string envelope;
    std::string raw;
    std::vector<std::string> warnings;
    std::string error;
};

// The file name is relative to the mbox fixture directory, and the records stand in the order in
// which the reader must hand them over.
struct FixtureCase {
    const char* file;
    std::vector<Expected> records;
};

// Warnings are compared as whole strings, so a change to the reader's wording has to be made here
// too. They are also counted: four bad Content-Length headers in one message give four copies of
// kInvalid.
const char* const kResync = "Mbox Content-Length did not end immediately before a separator; delimiter scanning resumed";
const char* const kInvalid = "Ignored invalid mbox Content-Length header";
const char* const kDiffering = "Multiple differing mbox Content-Length headers; using the last valid value";

// The offsets also prove the unquoting. In separators.mbox the first envelope line takes 48 bytes
// and the expected raw text 94, yet the next key says 144: the two missing bytes are the single
// '>' taken off "From quoted once" and ">From quoted twice". A body line ">From" without a space
// after it keeps its '>', and so does a quoted line in the header. A separator needs neither a
// date nor a blank line before it.
TEST(MboxReader, FixturesSplitAsDocumented) {
    // A Content-Length is obeyed only if the counted body ends right before a separator. In
    // content_length_exact.mbox 19 + 18 + 1 + 5 bytes lead to the next separator at 43; one more
    // newline, as in content_length_blank_after.mbox, brings the resync warning and line scanning.
    // Inside a body whose count holds, "From " lines do not split and quoting stays: 12 + 17 bytes
    // make the 29 of content_length_counted_from.mbox. A count beyond the end of the file keeps
    // what is there and warns with the shortfall, 100 - 11 = 89.
    const std::vector<FixtureCase> cases = {
        {"separators.mbox",
         {{"message-000001@0", "From alice@example.org Mon Jan  1 10:00:00 2024",
           "Subject: one\n\nbody line\nFrom quoted once\n>From quoted twice\n> From spaced\nFrom\nFromage\n>From\n\n",
           {}, ""},
          {"message-000002@144", "From bob@example.org Mon Jan  1 11:00:00 2024",
           "Subject: two\n>From in the header\n\nsecond body\n", {}, ""},
          {"message-000003@236", "From carol@example.org unquoted line in a body starts a message",
           "Subject: three\n\nlast\n", {}, ""}}},
        {"preamble.mbox",
         {{"message-000001@30", "From a@example.org Tue", "Subject: p\n\nbody\n",
           {"Ignored 2 preamble line(s) before the first mbox separator"}, ""}}},
        {"no_separator.mbox", {{"mbox", "", "", {}, "No mbox separator line was found"}}},
        {"empty.mbox", {{"mbox", "", "", {}, "No mbox separator line was found"}}},
        {"header_cut.mbox",
         {{"message-000001@0", "From a@example.org", "Subject: cut short\nX-Other: y\n",
           {"Mbox record ended before the RFC 5322 header/body separator"}, ""},
          {"message-000002@49", "From b@example.org", "Subject: ends inside header\nX-Last: z", {}, ""}}},
        {"crlf.mbox",
         {{"message-000001@0", "From a@example.org Wed",
           "Subject: crlf\r\nContent-Type: text/plain\r\n\r\nline one\r\nFrom quoted\r\n\r\n", {}, ""},
          {"message-000002@93", "From b@example.org Wed", "Subject: two\r\n\r\nend\r\n", {}, ""}}},
        {"crlf_content_length.mbox",
         {{"message-000001@0", "From a@example.org", "Content-Length: 7\r\n\r\nab\r\ncd\r\n", {kResync}, ""},
          {"message-000002@49", "From b@example.org", "Subject: next\r\n\r\nx\r\n", {}, ""}}},
        {"final_from.mbox",
         {{"message-000001@0", "From a@example.org", "Subject: x\n\nbody\n", {}, ""},
          {"message-000002@36", "From ", "", {}, ""}}},
        {"content_length_exact.mbox",
         {{"message-000001@0", "From a@example.org", "Content-Length: 5\n\nabcde", {}, ""},
          {"message-000002@43", "From b@example.org", "Subject: b\n\nbody b\n", {}, ""}}},
        {"content_length_blank_after.mbox",
         {{"message-000001@0", "From a@example.org", "Content-Length: 5\n\nabcde\n", {kResync}, ""},
          {"message-000002@44", "From b@example.org", "Subject: b\n\nbody b\n", {}, ""}}},
        {"content_length_mid_line.mbox",
         {{"message-000001@0", "From a@example.org", "Content-Length: 3\n\nabcdef\nFrom quoted\n", {kResync}, ""},
          {"message-000002@58", "From b@example.org", "\nb\n", {}, ""}}},
        {"content_length_truncated.mbox",
         {{"message-000001@0", "From a@example.org", "Content-Length: 100\n\nshort body\n",
           {"Mbox Content-Length body was truncated by 89 byte(s)"}, ""}}},
        {"content_length_counted_from.mbox",
         {{"message-000001@0", "From a@example.org", "Content-Length: 29\n\nFrom inside\n>From kept as is\n", {}, ""},
          {"message-000002@68", "From b@example.org", "\nb\n", {}, ""}}},
        {"content_length_values.mbox",
         {{"message-000001@0", "From differing@example.org", "Content-Length: 10\nContent-Length: 4\n\nabcd",
           {kDiffering}, ""},
          {"message-000002@69", "From same@example.org", "Content-Length: 2\ncontent-length:  2 \n\nxy", {}, ""},
          {"message-000003@132", "From invalid@example.org",
           "Content-Length: 12a\nContent-Length:\nContent-Length: -3\nContent-Length: 18446744073709551616\n\n"
           "body by lines\nFrom unquoted here\n",
           {kInvalid, kInvalid, kInvalid, kInvalid}, ""},
          {"message-000004@284", "From folded@example.org", "CONTENT-LENGTH:\n  3\n\nabc", {}, ""},
          {"message-000005@332", "From max@example.org",
           "Content-Length: 0018446744073709551615\nContent-Length: 1 2\n\nrest of file\n",
           {kInvalid, "Mbox Content-Length body was truncated by 18446744073709551602 byte(s)"}, ""}}},
    };
    for (const FixtureCase& fixture_case : cases) {
        SCOPED_TRACE(fixture_case.file);
        const fs::path path = fixture(std::string("mbox/") + fixture_case.file);
        const std::vector<SourceRecord> records = run_reader(path, request_for(path), kMboxBufferBytes);
        // Has to be fatal, because the loop below indexes the expected records by the position of
        // the actual ones.
        ASSERT_EQ(records.size(), fixture_case.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i + 1));
            const Expected& expected = fixture_case.records[i];
            // Indexes start at 1, and with no selection in the request they match the position in
            // the result.
            EXPECT_EQ(records[i].index, i + 1);
            EXPECT_EQ(records[i].kind, "mbox");
            EXPECT_EQ(records[i].source, path.native());
            EXPECT_EQ(records[i].key, expected.key);
            EXPECT_EQ(records[i].envelope, expected.envelope);
            EXPECT_EQ(records[i].raw, expected.raw);
            EXPECT_EQ(records[i].warnings, expected.warnings);
            EXPECT_EQ(records[i].error, expected.error);
            EXPECT_TRUE(records[i].flags.empty());
        }
    }
}

// Every buffer size, selection, count limit, size limit and early stop gives
// the records of the plain line-by-line rules.
TEST(MboxReader, FixturesMatchPlainRulesAtEveryBufferEdge) {
    // One combination of settings, applied alike to the reader and to the model. The early stop is
    // not part of the request: the reader gets it through its handler, the model as an option.
    struct Options {
        RecordSelection records;
        std::uint64_t max_messages;
        std::uint64_t max_message_bytes;
        std::size_t stop_after;
    };
    // The large size limit is far above any fixture, so it never takes effect. Limits of 20 and 0
    // bytes force the path for oversized messages, where the reader must still find the next
    // separator without keeping the text.
    const std::vector<Options> option_sets = {
        {{}, 0, 268435456, static_cast<std::size_t>(-1)},
        {{}, 0, 20, static_cast<std::size_t>(-1)},
        {{}, 0, 0, static_cast<std::size_t>(-1)},
        {select_range(2, std::nullopt), 2, 268435456, static_cast<std::size_t>(-1)},
        {select_range(1, 1), 0, 268435456, static_cast<std::size_t>(-1)},
        {{}, 0, 268435456, 1},
    };
    for (const char* name : kFixtures) {
        const fs::path path = fixture(std::string("mbox/") + name);
        const std::string bytes = read_file(path);
        for (std::size_t o = 0; o < option_sets.size(); ++o) {
            const Options& options = option_sets[o];
            SourceRequest request = request_for(path);
            request.records = options.records;
            request.max_messages = options.max_messages;
            request.max_message_bytes = options.max_message_bytes;
            MboxModelOptions model;
            model.records = options.records;
            model.max_messages = options.max_messages;
            model.max_message_bytes = options.max_message_bytes;
            model.stop_after = options.stop_after;
            // Computed once per option set, outside the buffer loop, since the buffer size must
            // not change any result.
            const auto expected = model_read_mbox(bytes, path.native(), model);
            // The smallest buffers hold less than a typical separator line, so a line has to be
            // recognised across several refills. The odd sizes 9 and 11 shift the refill points
            // against those of 8 and 16.
            for (std::size_t buffer : {std::size_t{8}, std::size_t{9}, std::size_t{11}, std::size_t{16},
                                       std::size_t{64}, kMboxBufferBytes}) {
                expect_same_records(expected, run_reader(path, request, buffer, options.stop_after),
                                    std::string(name) + " options " + std::to_string(o) + " buffer " +
                                        std::to_string(buffer));
            }
        }
    }
}

// Random files built from the lines that matter to the rules, read through
// small buffers so that every edge lands inside a line, a '>' run or a
// counted body, and through larger ones, where a body's lines are scanned
// many bytes at a time and a line that may be a separator falls anywhere in
// such a block.
TEST(MboxReader, RandomFilesMatchPlainRules) {
    // The pieces are joined without adding newlines, so neighbours can merge: "Fro" or "abc"
    // swallows the start of the next piece, and ">" before "From a@b\n" makes a quoted line. This
    // yields separators and headers that are only almost right.
    const std::vector<std::string> pieces = {
        "From a@b\n", "From ", "From\n", "Fro", "From a@b\r\n", ">From x\n", ">>>>>>>>>>>>>>>>>>>>From y\n",
        ">>>>>>>>>>>>>>>>>>>>>>>>\n", "> From z\n", "\n", "\r\n", "\r", "Content-Length: 3\n", "Content-Length: 0\n",
        "content-length:12\n", "Content-Length: x\n", "Content-Length:\n 7\n", " folded\n", "\tmore\n",
        "Subject: s\n", "body text line\n", "abc", "no newline", "Content-Length : 4\r\n", "Content -Length: 4\n",
        "Content-Length: 2 \n", "Content-Length: 99999999999999999999\n", ">\n", ">", ">>From\n",
    };
    // Fixed seeds give the same files on every run, so an iteration number in a failure can be
    // reproduced. The wide buffer sizes come from a second generator, so that drawing them does
    // not shift the sequence that builds the files and options.
    std::mt19937 rng(20240101);
    std::mt19937 larger(20261216);
    TempDir dir;
    const fs::path path = dir.path() / "random.mbox";
    for (int iteration = 0; iteration < 400; ++iteration) {
        std::string bytes;
        // Between 0 and 39 pieces, so empty files occur too.
        const int count = static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) bytes += pieces[rng() % pieces.size()];
        write_file(path, bytes);
        SourceRequest request = request_for(path);
        MboxModelOptions model;
        // Each option is set on the request and the model in one assignment, which keeps the two
        // from drifting apart. The size limit lies between 0 and 39 bytes, small enough to be
        // crossed inside a header as well as inside a body.
        if (rng() % 3 == 0) request.max_message_bytes = model.max_message_bytes = rng() % 40;
        if (rng() % 4 == 0) request.max_messages = model.max_messages = 1 + rng() % 3;
        if (rng() % 4 == 0) request.records = model.records = select_range(1 + rng() % 3, std::nullopt);
        const auto expected = model_read_mbox(bytes, path.native(), model);
        // Starts at the smallest buffer the reader is run with here and goes up to 23 bytes beyond
        // it.
        const std::size_t buffer = kMinMboxBuffer + rng() % 24;
        expect_same_records(expected, run_reader(path, request, buffer), "iteration " + std::to_string(iteration));
        // Sizes from 32 to 511 bytes, then the full buffer.
        for (const std::size_t wide : {std::size_t{32} + larger() % 480, kMboxBufferBytes}) {
            expect_same_records(expected, run_reader(path, request, wide),
                                "iteration " + std::to_string(iteration) + " buffer " + std::to_string(wide));
        }
        // Stops at the first failing file and prints its bytes, since the labels above name only
        // the iteration and buffer, and the next iteration would overwrite the file.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "input: " << bytes;
            return;
        }
    }
}

// Lines far longer than the buffer, a '>' run longer than the buffer ahead
// of "From ", and a message over the limit whose header alone is larger
// than the buffer still come out as the plain rules say.
TEST(MboxReader, LinesLongerThanTheBuffer) {
    TempDir dir;
    const fs::path path = dir.path() / "long.mbox";
    // The extra 17 bytes keep the line from being a whole multiple of the 4096-byte buffer, so its
    // end falls inside a block.
    const std::string long_line(3 * 1024 * 1024 + 17, 'x');
    const std::string long_quote(2 * 1024 * 1024, '>');
    // The count of 4 ends before the newline after "abcd" and not before a separator, so the
    // reader has to return to line scanning, and the huge '>' runs are then judged as lines. One
    // run leads to "From " and loses a '>', the other does not and stays whole. The last message
    // ends in a run with no newline at all.
    const std::string bytes = "From " + long_line + "\nSubject: a\nX-Long: " + long_line +
                              "\nContent-Length: 4\n\nabcd\n" + long_quote + "From quoted\n" + long_quote +
                              "not quoted\n" + long_line + "\nFrom b\n\n" + long_quote;
    write_file(path, bytes);
    // The first message is about 10 MiB: it fits the first limit and exceeds the second, which the
    // header alone already breaks.
    for (std::uint64_t limit : {std::uint64_t{268435456}, std::uint64_t{1024}}) {
        SourceRequest request = request_for(path);
        request.max_message_bytes = limit;
        MboxModelOptions model;
        model.max_message_bytes = limit;
        auto expected = model_read_mbox(bytes, path.native(), model);
        // A separator line is kept up to 1 MiB as the envelope.
        expected[0].envelope.resize(std::size_t{1} << 20);
        expect_same_records(expected, run_reader(path, request, kMboxBufferBytes), "limit " + std::to_string(limit));
        expect_same_records(expected, run_reader(path, request, 4096), "small buffer, limit " + std::to_string(limit));
    }
}

// A message collected line by line waits for a worker in the buffer it grew
// in, and the run counts its size: the buffer holds little beyond it.
TEST(MboxReader, CollectedMessagesHoldLittleBeyondTheirBytes) {
    TempDir dir;
    const fs::path path = dir.path() / "grown.mbox";
    std::string bytes;
    // The short message comes first and the largest in the middle, so the third would show excess
    // capacity if it were left with a buffer sized for the second.
    for (std::size_t lines : {std::size_t{3}, std::size_t{20000}, std::size_t{9000}}) {
        bytes += "From a@example.com Mon Jan  1 00:00:00 2024\nSubject: grown\n\n";
        for (std::size_t i = 0; i < lines; ++i) bytes += std::string(60, 'y') + "\n";
    }
    write_file(path, bytes);
    for (std::size_t buffer : {kMboxBufferBytes, std::size_t{4096}}) {
        const std::vector<SourceRecord> records = run_reader(path, request_for(path), buffer);
        // Fatal because the next check reads the second record by index.
        ASSERT_EQ(records.size(), 3U);
        // Each line is 60 letters and a newline, and the header "Subject: grown" with its two
        // newlines adds 16 bytes, which gives 1220016.
        EXPECT_EQ(records[1].raw.size(), 20000U * 61 + 16);
        for (const SourceRecord& record : records) {
            // Bounds the unused capacity at 64 KiB whatever the size of the message, so growth
            // that doubles the buffer would fail here unless the excess were given up before the
            // hand-over.
            EXPECT_LE(record.raw.capacity() - record.raw.size(), std::size_t{64} << 10)
                << record.raw.size() << " bytes in a buffer of " << record.raw.capacity() << ", buffer " << buffer;
        }
    }
}

// With buffers to take from, a message growing past a small buffer of its
// own first asks to wait for one, once for each such message, and goes on
// into the buffer that came back; a small message never asks.
TEST(MboxReader, ALargeMessageWaitsForABufferOnceAndTakesOneGivenBack) {
    TempDir dir;
    const fs::path path = dir.path() / "large.mbox";
    // Small and large messages alternate, so the count of waits shows which of them asked. The
    // fourth is smaller than the second and therefore fits the buffer that one gives back.
    const std::vector<std::size_t> sizes = {3, 40000, 5, 30000};
    std::string bytes;
    std::vector<std::string> expected;
    for (const std::size_t lines : sizes) {
        bytes += "From a@example.com Mon Jan  1 00:00:00 2024\n";
        std::string message = "Subject: large\n\n";
        // The fill letter depends on the line count and differs between the four messages (d, m,
        // f, w), so bytes left over from an earlier message in a reused buffer would show up in
        // the comparison.
        for (std::size_t i = 0; i < lines; ++i) message += std::string(60, static_cast<char>('a' + lines % 26)) + "\n";
        bytes += message;
        expected.push_back(std::move(message));
    }
    write_file(path, bytes);
    RecordBuffers buffers(1);
    std::size_t waits = 0;
    // Only counts and returns at once. The test runs on one thread, and the handler has already
    // given a finished message's buffer back by the time a later one asks.
    const std::function<void()> wait = [&] { ++waits; };
    SourceRequest request = request_for(path);
    // The request holds plain pointers to the pool and the hook, so both must outlive the read.
    request.buffers = &buffers;
    request.wait_for_buffer = &wait;
    std::vector<std::size_t> waits_before;  // at each message's hand-over
    std::vector<std::string> raws;
    std::vector<const char*> storage;
    // The order matters: the text is copied and its address noted before the string is moved into
    // the pool, after which the record no longer owns that storage.
    read_mbox_buffered(request, [&](SourceRecord&& record) {
        waits_before.push_back(waits);
        raws.push_back(record.raw);
        storage.push_back(record.raw.data());
        buffers.give(std::move(record.raw));  // as the run does once it is done with a message
        return true;
    }, kMboxBufferBytes);
    // The first message asks for nothing, the second raises the count to 1, the small third leaves
    // it there, and the fourth raises it to 2.
    EXPECT_EQ(waits_before, (std::vector<std::size_t>{0, 1, 1, 2}));
    EXPECT_EQ(raws, expected);
    ASSERT_EQ(storage.size(), 4U);
    EXPECT_EQ(storage[3], storage[1]) << "the last message is read into the second's buffer";
}

// Before a read that would wait for its input (a pipe with nothing in it
// and its writer still there), the reader says so, with what it could hand
// over already handed over; a regular file never waits. The hook closes the
// pipe's writer, so the read it comes before ends the file rather than wait:
// a reader that never says so waits there for ever, until ctest's timeout.
TEST(MboxReader, SaysSoBeforeAReadThatWouldWait) {
    const std::string bytes = "From a\nSubject: one\n\nbody\nFrom b\nSubject: two\n\nbody\n";
    for (const bool piped : {true, false}) {
        SCOPED_TRACE(piped ? "a pipe" : "a regular file");
        TempDir dir;
        int ends[2] = {-1, -1};
        SourceRequest request = request_for(dir.path() / "two.mbox");
        if (piped) {
            ASSERT_EQ(::pipe(ends), 0);
            // The text is far smaller than a pipe's capacity on Linux, so this write finishes
            // although nobody is reading yet.
            ASSERT_EQ(platform::write_all(ends[1], bytes.data(), bytes.size()), 0);
            // Opening this path gives the reader its own descriptor for the pipe. The writing end
            // must still be open at that moment, because opening a pipe for reading blocks while
            // it has no writer.
            request.input_path = "/proc/self/fd/" + std::to_string(ends[0]);
        } else {
            write_file(request.input_path, bytes);
        }
        std::size_t handed_over = 0;
        std::vector<std::size_t> waits;  // records handed over at each
        // Closing the last writer turns the coming read into an end of file. Setting the
        // descriptor to -1 keeps both a second call and the cleanup below from closing it again,
        // when the number might already belong to another file.
        const std::function<void()> before_wait = [&] {
            waits.push_back(handed_over);
            if (ends[1] >= 0) ::close(ends[1]);
            ends[1] = -1;
        };
        request.before_input_wait = &before_wait;
        read_mbox(request, [&](SourceRecord&&) {
            ++handed_over;
            return true;
        });
        if (ends[0] >= 0) ::close(ends[0]);
        if (ends[1] >= 0) ::close(ends[1]);
        // Both messages must arrive even though the input ended inside the hook. At the wait only
        // the first had been handed over, since the separator of the second had proved it
        // complete.
        EXPECT_EQ(handed_over, 2U);
        // The second record ends only with the input, which the reader waits for.
        EXPECT_EQ(waits, piped ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
    }
}

// With five messages, a selection from 2 on and a limit of 2, records 2 and 3 must come out. The
// limit counts selected messages, not those skipped, and indexes keep the position in the file.
// The handler always returns true, so the end comes from the limit.
TEST(MboxReader, SelectionAndCountLimitStopAtTheNextSelectedSeparator) {
    TempDir dir;
    const fs::path path = dir.path() / "five.mbox";
    std::string bytes;
    for (int i = 1; i <= 5; ++i) bytes += "From m" + std::to_string(i) + "\n\nbody\n";
    write_file(path, bytes);
    SourceRequest request = request_for(path);
    request.records = select_range(2, std::nullopt);
    request.max_messages = 2;
    std::vector<std::uint64_t> indexes;
    platform::UniqueFd file;
    ASSERT_EQ(platform::open_read_only(path, file), 0);
    // Shows the contract of a byte source: the number of bytes delivered, 0 at the end of the
    // input, or a negated errno value on failure.
    const MboxByteSource source = [&](char* data, std::size_t size) {
        std::size_t got = 0;
        const int error = platform::read_some(file.get(), data, size, got);
        return error != 0 ? -static_cast<long>(error) : static_cast<long>(got);
    };
    split_mbox(source, "five", request, [&](SourceRecord&& record) {
        indexes.push_back(record.index);
        return true;
    }, kMboxBufferBytes);
    EXPECT_EQ(indexes, (std::vector<std::uint64_t>{2, 3}));
}

// A source that delivers `good` bytes and then fails.
MboxByteSource failing_after(const std::string& bytes, std::size_t good) {
    auto position = std::make_shared<std::size_t>(0);
    return [bytes, good, position](char* data, std::size_t size) -> long {
        if (*position >= good) return -EIO;
        const std::size_t n = std::min(size, good - *position);
        std::memcpy(data, bytes.data() + *position, n);
        *position += n;
        return static_cast<long>(n);
    };
}

TEST(MboxReader, ReadErrorsFailTheSourceEvenInsideACountedBody) {
    const std::string bytes = "From a\n\nfirst\nFrom b\nContent-Length: 100\n\n" + std::string(100, 'z') + "From c\n\n";
    const std::size_t inside_body = bytes.find("zzz") + 10;
    // Each pair holds the bytes delivered and the records expected before the error. Failing after
    // the "Fr" of the second separator gives 0, since those two bytes do not yet prove that the
    // first message has ended. Failing inside the counted body gives 1, because the first message
    // was finished by then.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 0}, {3, 0}, {bytes.find("From b") + 2, 0}, {inside_body, 1}};
    for (const auto& [good, handed] : cases) {
        SCOPED_TRACE("fails after " + std::to_string(good));
        std::vector<SourceRecord> records;
        SourceRequest request;
        try {
            split_mbox(failing_after(bytes, good), "x", request, [&](SourceRecord&& record) {
                records.push_back(std::move(record));
                return true;
            }, 16);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed while reading mbox file");
        }
        // Records finished before the failure stay handed over; the one
        // being read is not handed over with a truncation warning.
        for (const SourceRecord& record : records) EXPECT_TRUE(record.warnings.empty()) << record.key;
        EXPECT_EQ(records.size(), handed);
    }
}

// A run that takes no further record tells the reader so while it reads a
// large message (its committer's write failed): the reader stops where it
// stands, whether in a plain or a counted body, and hands nothing more over.
TEST(MboxReader, AStopIsSeenInsideALargeMessage) {
    const std::string big(1 << 20, 'b');
    // The extra byte is the newline after the large block, so the count ends exactly before "From
    // c" and the body is valid as a counted one.
    const std::string counted = "Content-Length: " + std::to_string(big.size() + 1) + "\n";
    for (const std::string& header : {std::string(), counted}) {
        SCOPED_TRACE(header.empty() ? "plain body" : "counted body");
        const std::string bytes = "From a\n\nfirst\nFrom b\n" + header + "\n" + big + "\nFrom c\n\nlast\n";
        std::atomic<bool> stop{false};
        SourceRequest request;
        request.stop = &stop;
        std::size_t position = 0;
        std::size_t read_after_stop = 0;
        const MboxByteSource source = [&](char* data, std::size_t size) -> long {
            // At most 4096 bytes per call, though the buffer is larger, so many reads fall inside
            // the large body and the reader has many chances to see the flag.
            const std::size_t n = std::min({size, bytes.size() - position, std::size_t{4096}});
            std::memcpy(data, bytes.data() + position, n);
            position += n;
            // Tested before the flag is set below, so the call that triggers the stop is not
            // counted, only later ones that still deliver bytes.
            if (stop.load()) read_after_stop += n;
            // The run stops once the reader is well inside the large body.
            if (position > bytes.size() / 2) stop.store(true);
            return static_cast<long>(n);
        };
        std::vector<std::uint64_t> indexes;
        split_mbox(source, "x", request, [&](SourceRecord&& record) {
            indexes.push_back(record.index);
            return true;
        }, 16 << 10);
        // The first message was handed over before the stop. The second was under way and must be
        // dropped, not delivered in part.
        EXPECT_EQ(indexes, (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(read_after_stop, 0U);
    }
}

TEST(MboxReader, FilesThatCannotBeOpenedOrRead) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.mbox";
    SourceRequest request = request_for(missing);
    Collector collector;
    try {
        read_mbox(request, collector.handler());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open mbox file: " + missing.native());
    }
    // A directory can be opened read-only on Linux, but reading it fails, so this reaches the read
    // error and not the open error.
    request.input_path = dir.path();
    try {
        read_mbox(request, collector.handler());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed while reading mbox file");
    }
    EXPECT_TRUE(collector.records.empty());
}

TEST(MboxReader, SizeLimitIsExactAndTheNextMessageIsStillFound) {
    TempDir dir;
    const fs::path path = dir.path() / "limit.mbox";
    write_file(path, "From a\nSubject: x\n\n12345\nFrom b\n\nok\n");
    // The limit applies to the message without its separator line: 11 + 1 + 6 = 18 bytes. A limit
    // of 18 must pass and 17 must fail.
    const std::uint64_t size = std::string("Subject: x\n\n12345\n").size();
    for (std::uint64_t limit : {size, size - 1}) {
        SourceRequest request = request_for(path);
        request.max_message_bytes = limit;
        const auto records = run_reader(path, request, kMboxBufferBytes);
        ASSERT_EQ(records.size(), 2u);
        if (limit == size) {
            EXPECT_EQ(records[0].raw, "Subject: x\n\n12345\n");
            EXPECT_EQ(records[0].error, "");
        } else {
            // An oversized message is still reported, with its envelope and an error but no text,
            // so that it does not vanish from the results.
            EXPECT_EQ(records[0].raw, "");
            EXPECT_EQ(records[0].error, "Message exceeds configured maximum size");
            EXPECT_EQ(records[0].envelope, "From a");
        }
        EXPECT_EQ(records[1].raw, "\nok\n");
    }
}

// Runs the header scan by itself on lines that keep their line endings. Names match with blanks
// before the colon but not inside the name, and a folded value is joined first, so "1" followed by
// " 2" is invalid and not 12. An indented Content-Length after a Subject line belongs to the
// Subject. The largest 64-bit value is accepted; one more is invalid, yet a later valid header
// still counts.
TEST(MboxReader, ContentLengthScan) {
    struct Case {
        std::vector<std::string> lines;
        bool present;
        std::uint64_t value;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {{}, false, 0, {}},
        {{"Content-Length: 12\n"}, true, 12, {}},
        {{"Content-Length :12\r\n"}, true, 12, {}},
        {{"  Content-Length: 12\n"}, true, 12, {}},
        {{"Content -Length: 12\n"}, false, 0, {}},
        {{"Content-Length\n", " : 7\n"}, true, 7, {}},
        {{"Content-Length: 1\n", " 2\n"}, false, 0, {kInvalid}},
        {{"Content-Length:\n", "\t\t9 \n"}, true, 9, {}},
        {{"Content-Length: 5\n", "Subject: x\n", " Content-Length: 6\n"}, true, 5, {}},
        {{"Content-Length: 5:5\n"}, false, 0, {kInvalid}},
        {{"Content-Lengthy: 5\n"}, false, 0, {}},
        {{"X: a\n", "Content-Length: 1\n", "Content-Length: 2\n", "Content-Length: 2\n", "Content-Length: 1\n"},
         true, 1, {kDiffering, kDiffering}},
        {{"Content-Length: 18446744073709551615\n"}, true, 18446744073709551615ull, {}},
        {{"Content-Length: 18446744073709551616\n", "Content-Length: 3\n"}, true, 3, {kInvalid}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        std::vector<std::string> warnings;
        const ContentLengthScan result = scan_mbox_content_length(cases[i].lines, warnings);
        EXPECT_EQ(result.present, cases[i].present);
        // The value is compared only where a valid header was found; otherwise the table's 0 is
        // just a filler.
        if (cases[i].present) {
            EXPECT_EQ(result.value, cases[i].value);
        }
        EXPECT_EQ(warnings, cases[i].warnings);
        // Holds the reference model to the same table, so that a mistake it shared with the reader
        // could not pass unseen in the comparison tests.
        std::vector<std::string> model_warnings;
        std::uint64_t model_value = 0;
        EXPECT_EQ(testing_model::model_scan(cases[i].lines, model_warnings, model_value), cases[i].present);
        EXPECT_EQ(model_warnings, cases[i].warnings);
    }
}

// The fixture holds three messages, so a single record shows that the reader obeyed the handler's
// refusal and did not go on to the next one.
TEST(MboxReader, HandlerFalseStopsAtOnce) {
    const fs::path path = fixture("mbox/separators.mbox");
    const auto records = run_reader(path, request_for(path), kMboxBufferBytes, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, "message-000001@0");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Standard input is one message; these decide whether it earns a word that
// it looks like an mbox.
TEST(MboxReader, LooksLikeAnMbox) {
    // A yes needs a "From " line at the very start and a second one later, which may lack a final
    // newline. Near misses must not count as the second: a quoted ">From b", a bare "From" without
    // the space, or a lower-case "from". A message that starts with an ordinary header is refused
    // however many "From " lines its body holds.
    const std::pair<std::string_view, bool> cases[] = {
        {"From a@b Mon Jan  1 00:00:00 2024\nSubject: 1\n\nx\nFrom c@d Mon Jan  1 00:00:00 2024\nSubject: 2\n\n", true},
        {"From a\r\nSubject: 1\r\n\r\nx\r\nFrom b\r\n", true},
        {"From a\n\nFrom b", true},
        // One message of an mbox, and messages whose body holds "From " lines.
        {"From a@b Mon Jan  1 00:00:00 2024\nSubject: 1\n\nbody\n", false},
        {"From: a@b\nSubject: 1\n\nFrom here on, plain text.\n", false},
        {"Subject: 1\n\nFrom here on\nFrom there on\n", false},
        {"From a\n\n>From b\nFrom\nfrom c\n", false},
        {"From ", false},
        {"", false},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(looks_like_mbox(bytes), expected) << bytes;
    }
}

}  // namespace
}  // namespace tarnwick
