// The digests of large messages taken on several threads are those of the
// serial parse, and of OpenSSL, for every part, whatever the thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message/detail/digest_jobs.h"
#include "message/message.h"
#include "message_test_support.h"

namespace tarnwick {
namespace {

using testing_support::describe_tree;
using testing_support::expect_digests_match;
using testing_support::openssl_sha256_hex;

// Fills the string from a seeded generator whose sequence the C++ standard fixes, so a given size
// and seed give the same bytes on each run and a failure can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Encodes three bytes at a time into four characters and breaks the line after 76 of them, so that
// the leaves look like mail bodies. One byte 0x41 becomes v = 0x410000, whose first two sextets
// are both 16, giving "QQ==".
std::string base64_lines(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // 57 bytes fill one 76-character line, hence two more bytes for each 57. The last 8 cover a
    // padded quantum, a line break that rounding down leaves out, and the closing CRLF.
    out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * 2 + 8);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        // Bytes past the end count as zero bits, so the shifts below work on 24 bits for a short
        // last group too.
        for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        // n bytes need n + 1 characters; the remaining places of the quantum are filled with '='.
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 0x3F] : '=';
        if ((column += 4) == 76) {
            out += "\r\n";
            column = 0;
        }
    }
    return out + "\r\n";
}

// Adds whole lines until the size is reached, so the result may run past it by part of a line. The
// word "caf=E9" is an escape for one byte in a quoted-printable leaf and six plain characters in
// an 8bit one, so the same generator serves both.
std::string text_lines(std::size_t size, unsigned seed) {
    // "Grüße" in UTF-8; its last "e" is written \x65, since a plain e would join the \x9F escape.
    static const char* kWords[] = {"alpha", "bravo", "Gr\xC3\xBC\xC3\x9F\x65", "caf=E9", "delta", "echo"};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
        // The modulus has to equal the number of words in kWords.
        for (int i = 0; i < 10; ++i) out += std::string(kWords[rng() % 6]) + " ";
        out += "\r\n";
    }
    return out;
}

// Gives the two header fields, the blank line and the body. The result has no boundary of its own,
// so it can be handed to multipart as a part.
std::string leaf(const std::string& type, const std::string& encoding, const std::string& body) {
    return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body;
}

// Wraps finished parts, each with its own header block, between delimiter lines. The text starts
// with a Content-Type field, so it can follow other header fields or be nested as a part. Nested
// levels need different boundaries, or an inner delimiter would end a part of the outer level.
std::string multipart(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
    std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
    // The CRLF after a part belongs to the next delimiter, so the part keeps the line ending it
    // came with.
    for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part + "\r\n";
    return out + "--" + boundary + "--\r\nepilogue\r\n";
}

// About 9 MB: large base64, quoted-printable and 8bit leaves, nested
// multiparts, an embedded message carried in base64 (its parts lie in a
// decoded copy) and one carried as is, an empty part and a small one.
const std::string& large_message() {
    // Built on the first call and then shared, so that the tests compare parses of identical bytes
    // and pay for the encoding once.
    static const std::string message = [] {
        const std::string inner = "Subject: inner\r\nMIME-Version: 1.0\r\n" +
                                  multipart("mixed", "in", {leaf("text/plain", "8bit", text_lines(1200000, 5)),
                                                            leaf("application/octet-stream", "base64",
                                                                 base64_lines(random_bytes(1500000, 6)))});
        // The generated bodies use different seeds, so a digest stored with the wrong leaf shows
        // up as a difference. The inner message goes in twice, which puts the same content behind
        // two transfer encodings.
        return "From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n" +
               multipart("mixed", "outer",
                         {multipart("alternative", "alt",
                                    {leaf("text/plain; charset=iso-8859-1", "quoted-printable", text_lines(1500000, 1)),
                                     leaf("text/html; charset=utf-8", "8bit", text_lines(1300000, 2))}),
                          leaf("application/octet-stream", "base64", base64_lines(random_bytes(2500000, 3))),
                          leaf("message/rfc822", "base64", base64_lines(inner)), leaf("message/rfc822", "7bit", inner),
                          leaf("application/pdf", "base64", ""), leaf("text/plain", "7bit", "small\r\n"),
                          leaf("image/png", "base64", base64_lines(random_bytes(1100000, 4)))});
    }();
    return message;
}

// What two parses of one message must agree on, held as text so that a failed comparison prints
// readable values.
struct Digests {
    std::string tree;
    std::string message;
    std::vector<std::string> parts;  // id, raw and decoded digest of each part
};

// Writes one line per part in the order of flatten_mime_parts. Empty digests still leave both
// separators: the line is then the id and two spaces, which the test with digests off relies on.
Digests digests_of(const ParsedMessage& m) {
    Digests out{describe_tree(m.root), m.raw_sha256, {}};
    std::vector<const MimePart*> parts;
    flatten_mime_parts(m.root, parts);
    for (const MimePart* p : parts) out.parts.push_back(p->id + " " + p->raw_sha256 + " " + p->decoded_sha256);
    return out;
}

void expect_same(const Digests& actual, const Digests& expected, const std::string& label) {
    EXPECT_EQ(actual.tree, expected.tree) << label;
    EXPECT_EQ(actual.message, expected.message) << label;
    EXPECT_EQ(actual.parts, expected.parts) << label;
}

ParsedMessage parse(const ParserLimits& limits, const std::string& raw = large_message()) {
    return parse_message(limits, raw, "large");
}

TEST(ParallelDigests, EveryThreadCountGivesTheSerialDigests) {
    ParserLimits serial_limits;
    const ParsedMessage serial = parse(serial_limits);
    const Digests expected = digests_of(serial);
    // The baseline is checked by itself first; otherwise a fault shared by the serial and the
    // threaded parse would go unseen in the comparisons below.
    expect_digests_match(serial);
    // Guards the fixture: if the message had parsed as one flat leaf, the runs below would agree
    // while comparing next to nothing.
    ASSERT_GE(expected.parts.size(), 14u);
    ASSERT_NE(expected.tree.find("0 multipart/mixed"), std::string::npos);

    // The default threshold, one that hands every slice over, and one
    // between; with fewer helpers than slices and with more.
    struct Run {
        unsigned threads;
        std::uint64_t min_bytes;
    };
    // At 1400000 one leaf can fall on both sides of the threshold: the image is about 1.5 million
    // bytes as base64 text but 1100000 once decoded.
    for (const Run run : {Run{2, 1048576}, Run{8, 1048576}, Run{8, 0}, Run{3, 0}, Run{8, 1400000}}) {
        ParserLimits limits;
        limits.digest_threads = run.threads;
        limits.parallel_digest_bytes = run.min_bytes;
        const ParsedMessage m = parse(limits);
        expect_same(digests_of(m), expected,
                    std::to_string(run.threads) + " threads, from " + std::to_string(run.min_bytes) + " bytes");
        // The presentation text does not wait on the digests.
        EXPECT_EQ(find_part_by_id(m.root, "1.2")->text, find_part_by_id(serial.root, "1.2")->text);
    }
}

TEST(ParallelDigests, TruncatedDecodesAndDigestsOffKeepTheirEmptyDigests) {
    struct Case {
        const char* name;
        std::uint64_t max_total_decoded;
        bool digests;
    };
    // The first two leaves decode to about 1.4 and 1.3 million bytes. A budget of 3000000
    // therefore runs out inside the 2500000-byte attachment, and one of 900000 already inside the
    // first leaf.
    for (const Case c : {Case{"budget cuts a large leaf", 3000000, true},
                         Case{"budget leaves later leaves nothing", 900000, true},
                         Case{"digests off", 134217728, false}}) {
        ParserLimits serial_limits;
        serial_limits.max_total_decoded_bytes = c.max_total_decoded;
        serial_limits.compute_digests = c.digests;
        const Digests expected = digests_of(parse(serial_limits));
        if (c.digests) {
            // Shows that the budget was really met; without a cut leaf the case would repeat the
            // plain comparison.
            EXPECT_NE(expected.tree.find(" truncated"), std::string::npos) << c.name;
        }
        ParserLimits limits = serial_limits;
        limits.digest_threads = 8;
        limits.parallel_digest_bytes = 65536;
        const ParsedMessage m = parse(limits);
        expect_same(digests_of(m), expected, c.name);
        if (c.digests) {
            expect_digests_match(m);
        } else {
            EXPECT_EQ(m.raw_sha256, "") << c.name;
            // With both digests empty a line ends in its two separators, so the first space stands
            // at size - 2. A digest in either place would move it away from there.
            for (const std::string& line : expected.parts) EXPECT_EQ(line.find(' '), line.size() - 2) << line;
        }
    }
}

TEST(ParallelDigests, HardLimitsFailTheSameWhileHelpersHash) {
    // The limit is met after several large slices were handed over; the
    // helpers still hashing them must end before the message is released.
    struct Case {
        const char* name;
        ParserLimits limits;
        const char* error;
    };
    ParserLimits parts;
    // The message has at least 14 parts, so nine are passed partway through the tree.
    parts.max_parts = 9;
    ParserLimits depth;
    depth.max_depth = 2;
    ParserLimits header;
    // The top header block is longer than this by its second field: 21 bytes for From and 16 for
    // Subject make 37.
    header.max_header_bytes = 30;
    for (const Case& c : {Case{"parts", parts, "MIME part count exceeds configured maximum"},
                          Case{"depth", depth, "MIME nesting exceeds configured maximum depth"},
                          Case{"header", header, "Message header block exceeds configured maximum size"}}) {
        // One thread and eight must give the same text, so the error does not depend on who
        // hashes.
        for (const unsigned threads : {1U, 8U}) {
            ParserLimits limits = c.limits;
            limits.digest_threads = threads;
            limits.parallel_digest_bytes = 4096;
            try {
                parse(limits);
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.error) << c.name << ", " << threads << " threads";
            }
        }
    }
}

TEST(ParallelDigests, SmallSlicesStayOnTheCallersThread) {
    // One thread means no helpers, so even a gigabyte is refused although the threshold is 0.
    const DigestJobs serial(1, 0);
    EXPECT_FALSE(serial.takes(std::size_t{1} << 30));
    const DigestJobs threaded(8, 1048576);
    EXPECT_FALSE(threaded.takes(1048575));
    EXPECT_TRUE(threaded.takes(1048576));
    // Asking takes about a slice hands nothing over; the threshold itself is inclusive, as the two
    // lines above show.
    EXPECT_TRUE(threaded.empty());
}

// Stands in for the hash function given to DigestJobs. It looks through the whole group before
// hashing, so a group holding "bad" throws without writing a digest. The trigger is the content,
// so it fires on whichever thread takes the slice.
void failing_hash(std::span<const std::string_view> slices, std::span<Sha256Digest> digests) {
    for (const std::string_view bytes : slices) {
        if (bytes == "bad") throw std::runtime_error("hash failed");
    }
    sha256_many(slices, digests);
}

// The rows fit waiting / (idle + 1), rounded up and capped at 4: 3 waiting with 1 idle gives 2,
// and 9 waiting with 1 idle gives 5, cut to 4.
TEST(DigestJobsTest, AThreadTakesAShareOfTheWaitingSlicesUpToTheLanes) {
    struct Case {
        std::size_t waiting;
        unsigned idle;
        std::size_t taken;
    };
    for (const Case c : {Case{1, 0, 1}, Case{3, 0, 3}, Case{4, 0, 4}, Case{9, 0, 4}, Case{2, 1, 1}, Case{3, 1, 2},
                         Case{8, 1, 4}, Case{9, 1, 4}, Case{5, 7, 1}, Case{1, 7, 1}, Case{12, 2, 4}}) {
        EXPECT_EQ(DigestJobs::group_size(c.waiting, c.idle), c.taken) << c.waiting << " waiting, " << c.idle << " idle";
    }
}

TEST(DigestJobsTest, HandedOverSlicesTakenInGroupsGetTheirOwnDigests) {
    // Mixed sizes, some padding edges and some long, so that the lanes of a
    // group end at different blocks; every thread count and a finish that
    // takes the slices no helper began.
    const std::string bytes = random_bytes(300000, 9);
    std::vector<std::string_view> slices;
    std::mt19937 rng(4);
    // SHA-256 padding needs nine bytes, so 55 bytes still fit one 64-byte block and 56 need a
    // second; 119 is the longest input that fits two.
    for (const std::size_t size : {0, 55, 56, 64, 65, 119, 300000, 1000, 250001, 3}) {
        // The start is at most 63 and the length at most 299936, so a slice ends inside the
        // buffer. The varying start also changes the alignment.
        slices.emplace_back(bytes.data() + rng() % 64, std::min<std::size_t>(size, bytes.size() - 64));
    }
    // The two rng calls are arguments of one call and their order is not fixed by the language, so
    // these slices may differ between compilers; they stay within 40998 bytes of the start either
    // way.
    for (int i = 0; i < 30; ++i) slices.emplace_back(bytes.data() + rng() % 1000, rng() % 40000);
    for (const unsigned threads : {1U, 2U, 3U, 8U}) {
        DigestJobs jobs(threads, 0);
        // The index is passed as the part, so the checks below can tell a digest filed under the
        // wrong job.
        for (std::size_t i = 0; i < slices.size(); ++i) jobs.add(slices[i], i, DigestJobs::Target::raw);
        jobs.finish();
        // Stops the test here on a mismatch, since the loop indexes jobs by slice number.
        ASSERT_EQ(jobs.jobs().size(), slices.size());
        for (std::size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(jobs.jobs()[i].digest, sha256(slices[i])) << threads << " threads, slice " << i;
            EXPECT_EQ(jobs.jobs()[i].part, i);
        }
    }
}

TEST(DigestJobsTest, AFailureInAnyThreadComesOutOfFinish) {
    for (const unsigned threads : {1U, 2U, 8U}) {
        DigestJobs jobs(threads, 0, &failing_hash);
        // One slice of twenty fails, away from both ends. The texts are literals and so outlive
        // the jobs.
        for (int i = 0; i < 20; ++i) jobs.add(i == 13 ? "bad" : "good", 1, DigestJobs::Target::raw);
        try {
            jobs.finish();
            ADD_FAILURE() << threads << " threads: no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "hash failed") << threads << " threads";
        }
    }
    // Abandoned without finish, as when the parse throws: nothing is left running.
    DigestJobs abandoned(8, 0, &failing_hash);
    // The jobs are destroyed at the end of the test with failures possibly pending; an exception
    // leaving a thread or the destructor would end the whole test program.
    for (int i = 0; i < 50; ++i) abandoned.add("bad", 1, DigestJobs::Target::raw);
}

std::atomic<int> running{0};
std::atomic<int> most_running{0};

// Counts the calls under way and keeps their peak. A failed exchange reloads seen, so the loop
// ends once this count is stored or another thread has stored one at least as high.
void slow_hash(std::span<const std::string_view> slices, std::span<Sha256Digest> digests) {
    const int now = ++running;
    int seen = most_running.load();
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    // The pause makes calls on different threads overlap, so that the peak shows how many threads
    // were at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    sha256_many(slices, digests);
}

TEST(DigestJobsTest, MessagesParsedAtOnceShareOneAllowanceOfHelpers) {
    // Two messages with 4 threads each: at most 3 helpers in all while both
    // parses go on, plus the two callers once they finish.
    most_running = 0;
    std::vector<std::string> results(2);
    auto one = [&results](int which) {
        DigestJobs jobs(4, 0, &slow_hash);
        const std::string bytes = "job " + std::to_string(which);
        for (int i = 0; i < 40; ++i) jobs.add(bytes, 1, DigestJobs::Target::raw);
        jobs.finish();
        for (const DigestJobs::Job& job : jobs.jobs()) EXPECT_EQ(digest_hex(job.digest), openssl_sha256_hex(bytes));
        // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
        results[static_cast<std::size_t>(which)] = "done";
    };
    std::thread first(one, 0);
    std::thread second(one, 1);
    first.join();
    second.join();
    EXPECT_EQ(results, (std::vector<std::string>{"done", "done"}));
    EXPECT_GE(most_running.load(), 2);
    // Three shared helpers and two callers make 5. Separate allowances would permit 3 + 3 helpers
    // and both callers, 8 in all.
    EXPECT_LE(most_running.load(), 5);
}

}  // namespace
}  // namespace tarnwick
