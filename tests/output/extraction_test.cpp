/*
 * Checks how parsed messages become files on disk: the extension for a media type, the record
 * directory for a message, the file name for a part, and the saving of a whole part tree. The
 * naming tests compare computed paths without touching the disk. The SaveAttachments tests share a
 * fixture with a temporary directory, one message, the budget state and the stream of printed
 * paths. They build the part tree first, giving parts their content through with_bytes, then save
 * it and compare the returned count or error with the output, the files and the byte total.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "output/output.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists, while an empty file needs its own existence check.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directory digest by an independent implementation.
std::string openssl_sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High four bits first, so byte 0x0a gives "0a" and the result has 64 lowercase digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TEST(ExtensionForMediaType, Table) {
    // Matching ignores case but takes the whole string: a type with parameters, an unlisted type
    // and an empty one fall back to .bin.
    const std::pair<const char*, const char*> cases[] = {
        {"text/plain", ".txt"},       {"text/html", ".html"},        {"TEXT/HTML", ".html"},
        {"text/calendar", ".ics"},    {"application/pdf", ".pdf"},   {"application/json", ".json"},
        {"application/zip", ".zip"},  {"image/jpeg", ".jpg"},        {"image/png", ".png"},
        {"Image/GIF", ".gif"},        {"message/rfc822", ".eml"},    {"application/octet-stream", ".bin"},
        {"image/webp", ".bin"},       {"text/csv", ".bin"},          {"text/plain; charset=x", ".bin"},
        {"", ".bin"},
    };
    for (const auto& [type, extension] : cases) EXPECT_EQ(extension_for_media_type(type), extension) << type;
}

ParsedMessage message_from(std::string source, std::string key, std::uint64_t index) {
    ParsedMessage message;
    message.provenance.source = std::move(source);
    message.provenance.key = std::move(key);
    message.provenance.index = index;
    return message;
}

TEST(RecordOutputDirectory, NameFromIndexAndDigest) {
    ParsedMessage maildir = message_from("maildir", "new/msg1", 1);
    // The digest covers source, key and index joined by newlines, with none at the end. The index
    // is hashed as plain "1", though the directory name pads it to six digits, and the first 12
    // hex digits are kept.
    EXPECT_EQ(record_output_directory("out", maildir),
              fs::path("out") / ("record-000001-" + openssl_sha256_hex("maildir\nnew/msg1\n1").substr(0, 12)));

    // Six digits is a minimum width: a seven-digit index is written in full, not cut.
    EXPECT_TRUE(record_output_directory("out", message_from("a.mbox", "k", 1234567))
                    .filename()
                    .native()
                    .starts_with("record-1234567-"));
    EXPECT_TRUE(
        record_output_directory("out", message_from("a.mbox", "k", 7)).filename().native().starts_with("record-000007-"));
    // Both names begin with record-000007-, so only the digest can tell the two sources apart.
    EXPECT_NE(record_output_directory("out", message_from("a.mbox", "k", 7)),
              record_output_directory("out", message_from("b.mbox", "k", 7)));
}

MimePart make_part(std::string id, std::string type, std::string filename = "", std::string disposition = "") {
    MimePart part(std::move(id));
    part.content_type.value = std::move(type);
    part.filename = std::move(filename);
    part.disposition = std::move(disposition);
    return part;
}

TEST(BulkExtractPath, PartFileNames) {
    ParsedMessage message = message_from("maildir", "new/msg1", 1);
    const fs::path dir = record_output_directory("out", message);
    struct Case {
        MimePart part;
        std::string name;
    };
    // Names are "part-", the id, "-" and the cleaned file name. Without a file name, "part-" plus
    // id and the media type's extension stands in, so the id shows twice. Directories before
    // either kind of slash are dropped, a reserved device name gets a leading underscore, and ':'
    // and '?' become underscores.
    const Case cases[] = {
        {make_part("2", "application/pdf", "report.pdf"), "part-2-report.pdf"},
        {make_part("1.2", "text/plain"), "part-1.2-part-1.2.txt"},
        {make_part("3", "application/x-msdownload", "dir/evil.exe"), "part-3-evil.exe"},
        {make_part("4", "text/plain", "CON"), "part-4-_CON"},
        {make_part("5", "text/plain", "..\\..\\x:y?.txt"), "part-5-x_y_.txt"},
        {make_part("6", "text/plain", std::string(300, 'n') + ".pdf"), "part-6-" + std::string(169, 'n') + ".pdf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bulk_extract_path("out", message, c.part), dir / c.name) << c.name;
        // The longest case reaches the limit exactly: 7 for "part-6-", 169 letters and 4 for
        // ".pdf" make 180. The cut falls before the extension, which survives.
        EXPECT_LE(c.name.size(), 180u);
    }
}

class SaveAttachments : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and the real path is
        // known only after the call.
        std::string pattern = (fs::temp_directory_path() / "tw-save-XXXXXX").native();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        sandbox_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(sandbox_, ec);
    }

    // Appends `bytes` to the raw storage and points the part's decoded slice
    // at them.
    MimePart& with_bytes(MimePart& part, std::string_view bytes) {
        // Must come before the append, while raw.size() is still the offset of the new bytes.
        // After "body text" at offset 0, "%PDF" starts at 9 with length 4.
        part.decoded = ByteSlice{0, message_.raw.size(), bytes.size()};
        message_.raw += bytes;
        return part;
    }

    fs::path sandbox_;
    ParsedMessage message_ = message_from("in.mbox", "k", 3);
    RunBudgetState budgets_;
    std::ostringstream printed_;
};

// Parts 1 and 4.1.1 have neither a file name nor an attachment disposition and are skipped. Either
// one is enough to save a part, and the disposition matches in any case. Part 4 is saved whole and
// its children are still visited.
TEST_F(SaveAttachments, WalksTreeInPreOrderAndPrintsEachPath) {
    MimePart& root = message_.root;
    root.content_type.value = "multipart/mixed";
    root.children.push_back(make_part("1", "text/plain"));
    with_bytes(root.children.back(), "body text");
    root.children.push_back(make_part("2", "application/pdf", "report.pdf"));
    with_bytes(root.children.back(), "%PDF");
    root.children.push_back(make_part("3", "application/pdf", "", "ATTACHMENT"));
    with_bytes(root.children.back(), "nameless");
    MimePart embedded = make_part("4", "message/rfc822", "", "attachment");
    with_bytes(embedded, "whole embedded message");
    MimePart inner = make_part("4.1", "multipart/mixed");
    inner.children.push_back(make_part("4.1.1", "text/plain"));
    inner.children.push_back(make_part("4.1.2", "text/plain", "inner.txt"));
    with_bytes(inner.children.back(), "inner attachment");
    // The slices hold offsets into the message's raw storage, so moving a finished part into its
    // parent leaves them valid.
    embedded.children.push_back(std::move(inner));
    root.children.push_back(std::move(embedded));
    root.children.push_back(make_part("5", "application/octet-stream", "empty.dat"));

    const fs::path dir = sandbox_ / "att";
    EXPECT_EQ(save_attachments(message_, message_.root, dir, dir, false, budgets_, printed_), 5u);
    const std::string d = dir.native() + "/";
    EXPECT_EQ(printed_.str(), d + "part-2-report.pdf\n" + d + "part-3-part-3.pdf\n" + d + "part-4-part-4.eml\n" + d +
                                  "part-4.1.2-inner.txt\n" + d + "part-5-empty.dat\n");
    EXPECT_EQ(read_file(dir / "part-2-report.pdf"), "%PDF");
    EXPECT_EQ(read_file(dir / "part-3-part-3.pdf"), "nameless");
    EXPECT_EQ(read_file(dir / "part-4-part-4.eml"), "whole embedded message");
    EXPECT_EQ(read_file(dir / "part-4.1.2-inner.txt"), "inner attachment");
    EXPECT_TRUE(fs::is_regular_file(dir / "part-5-empty.dat"));
    EXPECT_EQ(fs::file_size(dir / "part-5-empty.dat"), 0u);
    EXPECT_FALSE(fs::exists(dir / "part-1-part-1.txt"));
    // 50 bytes in total: the embedded message and the attachment inside it both count, the empty
    // file adds nothing, and the skipped body text is not charged.
    EXPECT_EQ(budgets_.saved_bytes, 4u + 8u + 22u + 16u);

    // A second save without --overwrite stops at the first existing file.
    std::ostringstream again;
    EXPECT_THROW(
        {
            try {
                save_attachments(message_, message_.root, dir, dir, false, budgets_, again);
            } catch (const std::runtime_error& e) {
                // The text is checked here and the exception rethrown, so that EXPECT_THROW still
                // sees its type.
                EXPECT_EQ(std::string(e.what()), "Refusing to overwrite existing file: " + d + "part-2-report.pdf");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(again.str(), "");
}

TEST_F(SaveAttachments, NoAttachmentsWritesNothing) {
    message_.root.children.push_back(make_part("1", "text/plain"));
    const fs::path dir = record_output_directory(sandbox_ / "att", message_);
    // The record directory lies below the output root here, so the root's absence afterwards shows
    // that neither was created.
    EXPECT_EQ(save_attachments(message_, message_.root, dir, sandbox_ / "att", false, budgets_, printed_), 0u);
    EXPECT_EQ(printed_.str(), "");
    EXPECT_FALSE(fs::exists(sandbox_ / "att"));
}

// Returns the error text, or an empty string when the save succeeds. Exceptions other than
// runtime_error pass through and fail the test.
std::string save_failure(const ParsedMessage& message, const fs::path& dir, RunBudgetState& budgets,
                         std::ostream& out) {
    try {
        save_attachments(message, message.root, dir, dir, false, budgets, out);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(SaveAttachments, SavedByteBudgetStopsAtThePartThatWouldPassIt) {
    for (auto [id, size] : {std::pair{"1", 60}, {"2", 40}, {"3", 1}}) {
        message_.root.children.push_back(make_part(id, "application/pdf", "", "attachment"));
        with_bytes(message_.root.children.back(), std::string(static_cast<std::size_t>(size), 'x'));
    }
    // 60 + 40 fills the budget exactly and is allowed; the third part would make 101. The two
    // files already saved stay in place, and the refused byte is not counted.
    budgets_.limits.max_total_saved_bytes = 100;
    const fs::path dir = sandbox_ / "att";
    EXPECT_EQ(save_failure(message_, dir, budgets_, printed_), "Global saved-byte budget exceeded");
    EXPECT_EQ(printed_.str(), (dir / "part-1-part-1.pdf").native() + "\n" + (dir / "part-2-part-2.pdf").native() + "\n");
    EXPECT_FALSE(fs::exists(dir / "part-3-part-3.pdf"));
    EXPECT_EQ(budgets_.saved_bytes, 100u);
}

// A fixed reading of five seconds in nanoseconds, compared as 5000 ms, so the result depends on
// the limit alone and not on how long the test runs.
std::int64_t late_clock() { return 5'000'000'000; }

TEST_F(SaveAttachments, TruncatedPartAndRuntimeBudget) {
    // The root itself is the attachment here, by its file name, and the error reports it as part
    // 0.
    message_.root.filename = "cut.bin";
    message_.root.decode_truncated = true;
    const fs::path dir = sandbox_ / "att";
    EXPECT_EQ(save_failure(message_, dir, budgets_, printed_),
              "MIME part 0 exceeded the decode budget; refusing to save truncated content (raise "
              "--max-part-decoded-bytes / --max-total-decoded-bytes)");

    // An exhausted run time is checked first; equal to the limit still passes.
    budgets_.clock = &late_clock;
    budgets_.limits.max_runtime_ms = 4999;
    EXPECT_EQ(save_failure(message_, dir, budgets_, printed_), "Global runtime budget exceeded");
    budgets_.limits.max_runtime_ms = 5000;
    // The save still fails, because the root is still marked truncated; only the runtime error
    // must be gone.
    EXPECT_NE(save_failure(message_, dir, budgets_, printed_), "Global runtime budget exceeded");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SaveAttachments, HostileNamesStayInTheDirectory) {
    // Only the last path component is kept, a device name is recognised in lower case too, and the
    // bytes 0xFF and 0x1b each become one underscore while the printable "[31m" stays.
    for (auto [id, name] : {std::pair{"1", "../../escape.txt"}, {"2", "/etc/passwd"}, {"3", "nul"},
                            {"4", "bad\xFF\x1b[31m.txt"}}) {
        message_.root.children.push_back(make_part(id, "text/plain", name));
        with_bytes(message_.root.children.back(), "x");
    }
    const fs::path dir = sandbox_ / "att";
    EXPECT_EQ(save_attachments(message_, message_.root, dir, dir, false, budgets_, printed_), 4u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"part-1-escape.txt", "part-2-passwd", "part-3-_nul", "part-4-bad__[31m.txt"}));
    // The output directory must be the sandbox's single entry, which shows that nothing was
    // written beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnwick
