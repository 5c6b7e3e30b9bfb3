/*
 * Checks how a local input is given a kind and read into SourceRecord values. The tests write
 * small files to a TempDir, let resolve_source_kind, visit_local_source, read_single_message or
 * read_descriptor_limited work on them, and compare the outcome, with a Collector gathering
 * records where there are any. Failures take two roads: trouble with one message file lands in the
 * error field of its record, while an unusable kind, path or descriptor throws. Tests of the
 * second sort go through thrown_by to compare the exact message.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "source_test_support.h"
#include "sources/sources.h"

namespace tarnwick {
namespace {

using namespace testing_support;

// The default auto_ leaves the kind open, so resolving it has to look at the path and its content.
SourceRequest file_request(const fs::path& path, SourceKind kind = SourceKind::auto_) {
    SourceRequest request;
    request.kind = kind;
    request.input_path = path;
    return request;
}

// Turns an exception into its text. The fixed answer for no exception makes a comparison fail with
// a readable message, and anything not derived from std::exception passes through to the test
// framework.
std::string thrown_by(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(LocalSource, KindNames) {
    // Casting from plain numbers pins the value of each kind as well as its name. The values 8 and
    // -1, just past either end, must give "unknown".
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "auto"}, {1, "stdin"}, {2, "eml"},  {3, "mbox"},    {4, "maildir"},
        {5, "imap"}, {6, "pop3"},  {7, "smtp"}, {8, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(source_kind_name(static_cast<SourceKind>(value)), name);
}

TEST(LocalSource, ResolvesKindFromNameAndFirstBytes) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        SourceKind kind;
    };
    // The extensions mbox and mbx decide first, in any letter case and whatever the content.
    // Otherwise the five bytes "From ", with the space, mean mbox, even for m.eml, and all else is
    // eml. A name such as .mbox counts as having no extension, so its content decides, and
    // message.mbox.eml is judged by its last extension alone.
    const std::vector<Case> cases = {
        {"Archive.MBOX", "not from", SourceKind::mbox},
        {"x.mbx", "", SourceKind::mbox},
        {"y.MbX", "plain", SourceKind::mbox},
        {".mbox", "no extension here", SourceKind::eml},
        {"dot/.mbox", "From a@b\n", SourceKind::mbox},
        {"m.eml", "From a@b\n", SourceKind::mbox},
        {"five", "From ", SourceKind::mbox},
        {"from-break", "From\nSubject: x\n", SourceKind::eml},
        {"lower", "from a@b\n", SourceKind::eml},
        {"short", "From", SourceKind::eml},
        {"empty", "", SourceKind::eml},
        {"message.mbox.eml", "Subject: x\n", SourceKind::eml},
    };
    for (const Case& c : cases) {
        write_file(dir.path() / c.name, c.content);
        EXPECT_EQ(resolve_source_kind(file_request(dir.path() / c.name)), c.kind) << c.name;
    }
    // Being a directory outweighs the mbox extension.
    fs::create_directory(dir.path() / "folder.mbox");
    EXPECT_EQ(resolve_source_kind(file_request(dir.path() / "folder.mbox")), SourceKind::maildir);

    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(thrown_by([&] { resolve_source_kind(file_request(missing)); }),
              "Input path is not a regular file or directory: " + missing.native());
    EXPECT_EQ(thrown_by([&] { resolve_source_kind(file_request("/dev/null")); }),
              "Input path is not a regular file or directory: /dev/null");

    // An explicit kind is taken as given; the input is not looked at.
    EXPECT_EQ(resolve_source_kind(file_request(missing, SourceKind::eml)), SourceKind::eml);
    EXPECT_EQ(resolve_source_kind(file_request(missing, SourceKind::pop3)), SourceKind::pop3);
    // The kind is still auto_ and the path is empty here, so read_stdin alone settles the answer.
    SourceRequest from_stdin;
    from_stdin.read_stdin = true;
    EXPECT_EQ(resolve_source_kind(from_stdin), SourceKind::stdin_);
}

// The visitor reads the kind it is given: a file that looks like an mbox
// now but was resolved as one message stays one record.
TEST(LocalSource, VisitorUsesTheKindResolvedBefore) {
    TempDir dir;
    const fs::path path = dir.path() / "changed";
    write_file(path, "From a@b\n\nfirst\nFrom c@d\n\nsecond\n");
    Collector collector;
    visit_local_source(file_request(path), SourceKind::eml, collector.handler());
    ASSERT_EQ(collector.records.size(), 1u);
    EXPECT_EQ(collector.records[0].kind, "eml");
    EXPECT_EQ(collector.records[0].raw, "From a@b\n\nfirst\nFrom c@d\n\nsecond\n");

    // This overload resolves the kind itself. The file starts with "From " and has two such lines,
    // so the same bytes now make two records.
    Collector resolved_here;
    visit_local_source(file_request(path), resolved_here.handler());
    EXPECT_EQ(resolved_here.records.size(), 2u);

    // Remote kinds have their own message. An unresolved auto_ and a number outside the
    // enumeration share the other one.
    EXPECT_EQ(thrown_by([&] { visit_local_source(file_request(path), SourceKind::imap, collector.handler()); }),
              "Remote sources must be visited through the libcurl backend");
    EXPECT_EQ(thrown_by([&] { visit_local_source(file_request(path), SourceKind::auto_, collector.handler()); }),
              "Unable to resolve input source kind");
    EXPECT_EQ(thrown_by([&] { visit_local_source(file_request(path), static_cast<SourceKind>(42), collector.handler()); }),
              "Unable to resolve input source kind");
}

TEST(LocalSource, SingleMessageFile) {
    TempDir dir;
    const fs::path good = dir.path() / "note.eml";
    write_file(good, "Subject: hi\r\n\r\nbody\r\n");
    const fs::path empty = dir.path() / "empty.eml";
    write_file(empty, "");
    const fs::path missing = dir.path() / "missing.eml";

    struct Case {
        fs::path path;
        std::uint64_t limit;
        std::string raw;
        std::string error;
    };
    // The limit is inclusive: the message has 21 bytes (11 for the header, 4 for two line ends, 6
    // for the body line), so 21 passes and 20 fails. Zero is a real limit that only the empty file
    // meets, not a sign for unlimited. Each failure still gives one record, with an error and no
    // content.
    const std::vector<Case> cases = {
        {good, 268435456, "Subject: hi\r\n\r\nbody\r\n", ""},
        {good, 21, "Subject: hi\r\n\r\nbody\r\n", ""},
        {good, 20, "", "Message exceeds configured maximum size: " + good.native()},
        {empty, 0, "", ""},
        {good, 0, "", "Message exceeds configured maximum size: " + good.native()},
        {missing, 100, "", "Cannot determine input file size: " + missing.native() + ": No such file or directory"},
        {dir.path(), 100, "", "Cannot determine input file size: " + dir.path().native() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.native() + " limit " + std::to_string(c.limit));
        SourceRequest request = file_request(c.path, SourceKind::eml);
        request.max_message_bytes = c.limit;
        Collector collector;
        collector.stop_after = 0;  // the answer is ignored
        read_single_message(request, SourceKind::eml, collector.handler());
        ASSERT_EQ(collector.records.size(), 1u);
        const SourceRecord& record = collector.records[0];
        EXPECT_EQ(record.index, 1u);
        EXPECT_EQ(record.kind, "eml");
        EXPECT_EQ(record.source, c.path.native());
        EXPECT_EQ(record.key, c.path.filename().native());
        EXPECT_EQ(record.raw, c.raw);
        EXPECT_EQ(record.error, c.error);
        EXPECT_TRUE(record.warnings.empty());
        EXPECT_TRUE(record.envelope.empty());
    }
}

// A single message has index 1, and this selection starts at 2. The path does not exist, so
// looking at it would have left an error record: the selection must be checked first.
TEST(LocalSource, SelectionWithoutOneReadsNothing) {
    Collector collector;
    SourceRequest request = file_request("/nonexistent/never-looked-at", SourceKind::eml);
    request.records = select_range(2, std::nullopt);
    read_single_message(request, SourceKind::eml, collector.handler());
    request.read_stdin = true;
    read_single_message(request, SourceKind::stdin_, collector.handler());
    EXPECT_TRUE(collector.records.empty());
}

TEST(LocalSource, LimitedDescriptorRead) {
    TempDir dir;
    const std::string big(200000, 'q');
    write_file(dir.path() / "big", big);
    write_file(dir.path() / "empty", "");
    struct Case {
        std::string name;
        std::uint64_t limit;
        bool exceeded;
        std::size_t size;
    };
    // Exactly 200000 bytes fit a limit of 200000. One byte less sets exceeded and gives back
    // nothing, not a shortened text.
    const std::vector<Case> cases = {
        {"big", 200000, false, 200000}, {"big", 199999, true, 0}, {"big", 65536, true, 0},
        {"empty", 0, false, 0},         {"big", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit));
        platform::UniqueFd file;
        ASSERT_EQ(platform::open_read_only(dir.path() / c.name, file), 0);
        // Starts as the opposite of the expected answer, so the function must set it in both
        // cases.
        bool exceeded = !c.exceeded;
        const std::string bytes = read_descriptor_limited(file.get(), c.limit, exceeded);
        EXPECT_EQ(exceeded, c.exceeded);
        EXPECT_EQ(bytes.size(), c.size);
        if (!c.exceeded) {
            EXPECT_EQ(bytes, c.name == "big" ? big : "");
        }
    }
    // A read that fails is an error, not the end of the input.
    platform::UniqueFd directory;
    // A directory can be opened for reading, but reading from it fails, which gives an open
    // descriptor with a sure read error.
    ASSERT_EQ(platform::open_read_only(dir.path(), directory), 0);
    bool exceeded = false;
    EXPECT_EQ(thrown_by([&] { read_descriptor_limited(directory.get(), 100, exceeded); }),
              "Failed while reading standard input");
}

}  // namespace
}  // namespace tarnwick
