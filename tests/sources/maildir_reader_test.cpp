#include <gtest/gtest.h>

#include "source_test_support.h"
#include "sources/sources.h"

namespace tarnwick {
namespace {

using namespace testing_support;

// The fixture tree copied into a scratch directory, so links and odd names
// can be added to it here.
class MaildirTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = scratch_.path() / "Mail";
        fs::copy(fixture("maildir"), root_, fs::copy_options::recursive);
    }

    SourceRequest request(bool recursive = false) const {
        SourceRequest r;
        r.kind = SourceKind::maildir;
        r.input_path = root_;
        r.recursive = recursive;
        return r;
    }

    std::vector<SourceRecord> read(const SourceRequest& r, std::string* stderr_text = nullptr) {
        Collector collector;
        ::testing::internal::CaptureStderr();
        read_maildir(r, collector.handler());
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (stderr_text != nullptr) *stderr_text = err;
        return std::move(collector.records);
    }

    static std::vector<std::string> keys(const std::vector<SourceRecord>& records) {
        std::vector<std::string> out;
        for (const SourceRecord& record : records) out.push_back(record.key);
        return out;
    }

    TempDir scratch_;
    fs::path root_;
};

TEST_F(MaildirTree, ListsCurThenNewInByteOrder) {
    const auto records = read(request());
    ASSERT_EQ(keys(records), (std::vector<std::string>{"cur/1700000001.host", "cur/B-upper.host", "cur/b-lower.host",
                                                       "new/1700000003.host"}));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SourceRecord& record = records[i];
        EXPECT_EQ(record.index, i + 1);
        EXPECT_EQ(record.kind, "maildir");
        EXPECT_EQ(record.source, (root_ / record.key).native());
        EXPECT_EQ(record.raw, read_file(root_ / record.key));
        EXPECT_EQ(record.error, "");
        EXPECT_TRUE(record.warnings.empty());
        EXPECT_TRUE(record.envelope.empty());
    }
    EXPECT_TRUE(records[0].flags.empty());
    EXPECT_EQ(records[3].flags, (std::vector<std::string>{"new"}));
}

TEST_F(MaildirTree, RecursiveFindsEveryCurAndNewOnce) {
    const auto records = read(request(true));
    EXPECT_EQ(keys(records), (std::vector<std::string>{
                                 ".Sub/cur/10.host", ".Sub/new/11.host", "cur/1700000001.host", "cur/B-upper.host",
                                 "cur/b-lower.host", "cur/new/14.host", "nested/deep/NEW/12.host",
                                 "new/1700000003.host"}));
    EXPECT_EQ(records[6].flags, (std::vector<std::string>{"new"}));
}

TEST_F(MaildirTree, InputNamedCurIsListedAlone) {
    SourceRequest r = request();
    r.input_path = root_ / "cur";
    EXPECT_EQ(keys(read(r)), (std::vector<std::string>{"1700000001.host", "B-upper.host", "b-lower.host"}));

    // With a trailing separator the last element is empty: a Maildir root,
    // so only its own cur and new are looked at.
    r.input_path = (root_ / "cur").native() + "/";
    EXPECT_EQ(keys(read(r)), (std::vector<std::string>{"new/14.host"}));
    Collector collector;
    r.input_path = root_ / "tmp";
    try {
        read_maildir(r, collector.handler());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "No Maildir messages found under: " + r.input_path.native());
    }
}

TEST_F(MaildirTree, FlagsFromTheInformationSuffix) {
    fs::remove_all(root_ / "cur");
    fs::remove_all(root_ / "new");
    struct Case {
        std::string path;
        std::vector<std::string> flags;
    };
    const std::vector<Case> cases = {
        {"cur/01.h!2,FRS", {"flagged", "replied", "seen"}},
        {"cur/02.h;2,S", {"seen"}},
        {"cur/03.h:2,S!2,T", {"trashed"}},
        {"cur/04.h:2,DP", {"draft", "passed"}},
        {"cur/05.h:2,s", {"unknown:s"}},
        {"cur/06.h:2,SS,", {"seen", "seen", "unknown:,"}},
        {"cur/07.h:2,\xC3\xA9", {"unknown:\xC3", "unknown:\xA9"}},
        {"cur/08.h", {}},
        {"new/09.h", {"new"}},
        {"new/10.h!2,", {}},
    };
    for (const Case& c : cases) write_file(root_ / c.path, "Subject: x\n\n");
    const auto records = read(request());
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(records[i].key, cases[i].path);
        EXPECT_EQ(records[i].flags, cases[i].flags) << cases[i].path;
    }
}

TEST_F(MaildirTree, LinksAreSkippedWithAtMostTenWarnings) {
    for (int count : {10, 12}) {
        SCOPED_TRACE(count);
        fs::remove_all(root_ / "new");
        fs::create_directories(root_ / "new");
        for (int i = 0; i < count; ++i) {
            fs::create_symlink("../cur/1700000001.host", root_ / "new" / ("link" + std::to_string(i + 10)));
        }
        std::string err;
        const auto records = read(request(), &err);
        EXPECT_EQ(records.size(), 3u);
        std::string expected;
        for (int i = 0; i < 10; ++i) {
            expected += "tarnwick: warning: skipping Maildir link/reparse entry: " +
                        (root_ / "new" / ("link" + std::to_string(i + 10))).native() + "\n";
        }
        if (count == 12) expected += "tarnwick: warning: skipped 2 further Maildir link/reparse entries\n";
        EXPECT_EQ(err, expected);
    }
}

TEST_F(MaildirTree, RecursiveWalkTakesALinkTheListingSkipped) {
    fs::create_directories(scratch_.path() / "elsewhere");
    write_file(scratch_.path() / "elsewhere" / "target", "Subject: through a link\n\n");
    fs::create_symlink(scratch_.path() / "elsewhere" / "target", root_ / "cur" / "zz-link");
    fs::create_directory_symlink(scratch_.path() / "elsewhere", root_ / "cur" / "zz-dirlink");
    std::string err;
    const auto records = read(request(true), &err);
    EXPECT_EQ(err, "tarnwick: warning: skipping Maildir link/reparse entry: " + (root_ / "cur" / "zz-dirlink").native() +
                       "\ntarnwick: warning: skipping Maildir link/reparse entry: " +
                       (root_ / "cur" / "zz-link").native() + "\n");
    std::vector<std::string> sources;
    for (const SourceRecord& record : records) sources.push_back(record.source);
    const auto found = std::find(sources.begin(), sources.end(), (root_ / "cur" / "zz-link").native());
    ASSERT_NE(found, sources.end());
    const SourceRecord& linked = records[static_cast<std::size_t>(found - sources.begin())];
    EXPECT_EQ(linked.raw, "Subject: through a link\n\n");
    // The key is taken after the link is resolved.
    EXPECT_EQ(linked.key, "../elsewhere/target");
    // The linked directory is not walked into.
    for (const std::string& source : sources) EXPECT_EQ(source.find("zz-dirlink"), std::string::npos) << source;
}

TEST_F(MaildirTree, LinkWarningCannotDriveTheTerminal) {
    fs::create_symlink("1700000001.host", root_ / "cur" / "z\x1b]0;owned\x07\xC2\x9B");
    std::string err;
    read(request(), &err);
    EXPECT_EQ(err, "tarnwick: warning: skipping Maildir link/reparse entry: " + (root_ / "cur").native() +
                       "/z\\x1B]0;owned\\x07\\xC2\\x9B\n");
}

TEST_F(MaildirTree, OddNamesFailOnlyTheirOwnRecord) {
    const std::string bad_name = "c-bad\xFF\xFE:2,S";
    write_file(root_ / "cur" / bad_name, "Subject: unnamed\n\n");
    write_file(root_ / "cur" / "d\\back:2,R", "Subject: backslash\n\n");
    fs::create_symlink("1700000001.host", root_ / "cur" / "link\xFF");
    std::string err;
    const auto records = read(request(), &err);
    EXPECT_EQ(err, "tarnwick: warning: skipping Maildir link/reparse entry: " + (root_ / "cur").native() +
                       "/link\xEF\xBF\xBD\n");
    ASSERT_EQ(keys(records), (std::vector<std::string>{"cur/1700000001.host", "cur/B-upper.host", "cur/b-lower.host",
                                                       "cur/" + bad_name, "cur/d\\back:2,R", "new/1700000003.host"}));
    EXPECT_EQ(records[3].error, "Failed to convert filesystem path to UTF-8");
    EXPECT_EQ(records[3].raw, "");
    EXPECT_EQ(records[3].flags, (std::vector<std::string>{"seen"}));
    EXPECT_EQ(records[4].error, "");
    EXPECT_EQ(records[4].raw, "Subject: backslash\n\n");
    EXPECT_EQ(records[4].flags, (std::vector<std::string>{"replied"}));
    EXPECT_EQ(records[5].raw, "Subject: new mail\n\nthree\n");
}

TEST_F(MaildirTree, LimitsSelectionAndStopping) {
    write_file(root_ / "cur" / "1700000001.host", std::string(100, 'x'));
    SourceRequest r = request();
    r.max_message_bytes = 99;
    auto records = read(r);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].error, "Message exceeds configured maximum size: " + (root_ / "cur/1700000001.host").native());
    EXPECT_EQ(records[0].raw, "");
    EXPECT_EQ(records[1].error, "");

    r = request();
    r.records = select_range(3, std::nullopt);
    r.max_messages = 1;
    records = read(r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].index, 3u);
    EXPECT_EQ(records[0].key, "cur/b-lower.host");

    Collector collector;
    collector.stop_after = 2;
    EXPECT_EQ(read_maildir(request(), collector.handler()), 2u);
    EXPECT_EQ(collector.records.size(), 2u);
}

// The list is fixed before the first record: a file gone by its turn is a
// failed record, and the run goes on.
TEST_F(MaildirTree, FileRemovedAfterListing) {
    std::vector<SourceRecord> records;
    read_maildir(request(), [&](SourceRecord&& record) {
        if (record.index == 1) fs::remove(root_ / "cur" / "B-upper.host");
        records.push_back(std::move(record));
        return true;
    });
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].error, "Cannot determine input file size: " + (root_ / "cur/B-upper.host").native() +
                                    ": No such file or directory");
    EXPECT_EQ(records[2].error, "");
}

}  // namespace
}  // namespace tarnwick
