/*
 * Checks how read_maildir lists a Maildir tree, turns its files into records and keeps links from
 * leading out of the tree. Each test works on its own copy of the fixture tree, made in SetUp;
 * MaildirLinks adds a file outside the tree whose text must not turn up in a record. The reader
 * fixes its whole list first, then reads one file at a time and hands each record to the handler,
 * and some tests use that handler to change the tree between two reads. A listed file that cannot
 * be read gives a record with its error set, a link skipped during listing gives only a warning on
 * stderr, and an input without messages throws.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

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

    // Runs the reader with stderr captured and hands the captured text to the caller on request.
    // It is meant for calls that return: an exception would leave before the capture is ended, and
    // the next capture would then fail.
    std::vector<SourceRecord> read(const SourceRequest& r, std::string* stderr_text = nullptr) {
        Collector collector;
        ::testing::internal::CaptureStderr();
        read_maildir(r, collector.handler());
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (stderr_text != nullptr) *stderr_text = err;
        // A member of a local object is not moved on return by itself, so without std::move all
        // records would be copied.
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
    // The digit sorts before "B" and "B" before "b", as in their byte values, so neither letter
    // case nor locale plays a part. All of cur comes before new.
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
    // A file in cur without a suffix has no flags, while one in new gets the flag "new" from its
    // directory.
    EXPECT_TRUE(records[0].flags.empty());
    EXPECT_EQ(records[3].flags, (std::vector<std::string>{"new"}));
}

TEST_F(MaildirTree, RecursiveFindsEveryCurAndNewOnce) {
    const auto records = read(request(true));
    // The walk sorts by the whole relative path, so .Sub comes before cur and cur/new follows the
    // files of cur. The directory NEW is found despite its capitals, and its file also gets the
    // "new" flag.
    EXPECT_EQ(keys(records), (std::vector<std::string>{
                                 ".Sub/cur/10.host", ".Sub/new/11.host", "cur/1700000001.host", "cur/B-upper.host",
                                 "cur/b-lower.host", "cur/new/14.host", "nested/deep/NEW/12.host",
                                 "new/1700000003.host"}));
    EXPECT_EQ(records[6].flags, (std::vector<std::string>{"new"}));
}

TEST_F(MaildirTree, InputNamedCurIsListedAlone) {
    SourceRequest r = request();
    r.input_path = root_ / "cur";
    // Keys are relative to the input path, so the "cur/" prefix is gone. The file in cur/new is
    // absent because the request is not recursive.
    EXPECT_EQ(keys(read(r)), (std::vector<std::string>{"1700000001.host", "B-upper.host", "b-lower.host"}));

    // With a trailing separator the last element is empty: a Maildir root,
    // so only its own cur and new are looked at.
    r.input_path = (root_ / "cur").native() + "/";
    EXPECT_EQ(keys(read(r)), (std::vector<std::string>{"new/14.host"}));
    Collector collector;
    // The fixture's tmp is neither named cur or new nor has messages in such directories, so the
    // list is empty and the reader throws instead of returning zero.
    r.input_path = root_ / "tmp";
    try {
        read_maildir(r, collector.handler());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "No Maildir messages found under: " + r.input_path.native());
    }
}

TEST_F(MaildirTree, FlagsFromTheInformationSuffix) {
    // With the fixture's messages gone, only the cases below are listed. Their numbered names keep
    // the table in listing order, which the comparison by index relies on.
    fs::remove_all(root_ / "cur");
    fs::remove_all(root_ / "new");
    struct Case {
        std::string path;
        std::vector<std::string> flags;
    };
    // The suffix may start with ":", "!" or ";" before "2,", and the last one in the name counts:
    // "03.h:2,S!2,T" is only trashed. Each byte after the comma gives one flag, in order and with
    // repeats kept, so the two bytes of one UTF-8 letter give two unknown flags. In new, a suffix
    // takes away the "new" flag even when no letters follow it.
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
    // Ten links just fill the cap, so no summary line follows. Twelve give ten warnings and a
    // summary naming the remaining 2.
    for (int count : {10, 12}) {
        SCOPED_TRACE(count);
        // Clears the links of the previous round together with the fixture's message in new, which
        // leaves the three messages of cur.
        fs::remove_all(root_ / "new");
        fs::create_directories(root_ / "new");
        for (int i = 0; i < count; ++i) {
            // Numbering from 10 keeps every name at two digits, so byte order equals creation
            // order and the first ten warnings can be foretold.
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

// What the tree's author can link to: a file of the analyst's outside the
// tree, and one inside it that is no message of its own.
class MaildirLinks : public MaildirTree {
protected:
    void SetUp() override {
        // Must run first, since it sets and fills root_. With root_ still empty, store/kept would
        // be written below the working directory.
        MaildirTree::SetUp();
        secret_ = scratch_.path() / "elsewhere" / "secret.txt";
        write_file(secret_, kSecret);
        write_file(root_ / "store" / "kept", "Subject: kept inside\n\n");
    }

    // Nothing of the outside file in any record, good or failed.
    void expect_no_secret(const std::vector<SourceRecord>& records) const {
        // Looks for words from the outside file's text and path: "analyst" in the content,
        // "elsewhere" and "secret" in the other fields. If kSecret or the path is changed, these
        // words must change too, or the check would pass without testing anything.
        for (const SourceRecord& record : records) {
            EXPECT_EQ(record.raw.find("analyst"), std::string::npos) << record.key;
            for (const std::string* text : {&record.key, &record.source, &record.error}) {
                EXPECT_EQ(text->find("elsewhere"), std::string::npos) << *text;
                EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
            }
        }
    }

    static constexpr const char* kSecret = "analyst's own file\n";
    fs::path secret_;
};

TEST_F(MaildirLinks, TheWalkTakesALinkOnlyWhereItStaysInTheTree) {
    fs::create_symlink(secret_, root_ / "cur" / "zz-abs-out");
    fs::create_symlink("../../elsewhere/secret.txt", root_ / "cur" / "zz-rel-out");
    fs::create_symlink(root_ / "store" / "kept", root_ / "cur" / "zz-abs-in");
    fs::create_symlink("../store/kept", root_ / "new" / "zz-rel-in");
    fs::create_directory_symlink(secret_.parent_path(), root_ / "cur" / "zz-dirlink");
    // Lies below .Sub, where only the recursive walk looks, so the direct listing has no warning
    // for it.
    fs::create_symlink(secret_, root_ / ".Sub" / "cur" / "zz-sub-out");
    const std::string skipped = "tarnwick: warning: skipping Maildir link/reparse entry: ";
    const std::string outside = "tarnwick: warning: skipping Maildir link outside the tree: ";
    const fs::path cur = root_ / "cur";
    // The warnings come in listing order, with the names of cur sorted by bytes and then new. This
    // listing names each link wherever it leads, so the two that stay inside the tree are here as
    // well.
    const std::string listing_warnings = skipped + (cur / "zz-abs-in").native() + "\n" + skipped +
                                         (cur / "zz-abs-out").native() + "\n" + skipped +
                                         (cur / "zz-dirlink").native() + "\n" + skipped +
                                         (cur / "zz-rel-out").native() + "\n" + skipped +
                                         (root_ / "new" / "zz-rel-in").native() + "\n";
    const std::vector<std::string> plain = {"cur/1700000001.host", "cur/B-upper.host", "cur/b-lower.host",
                                            "new/1700000003.host"};
    {
        SCOPED_TRACE("direct listing");
        std::string err;
        const auto records = read(request(), &err);
        EXPECT_EQ(err, listing_warnings);
        EXPECT_EQ(keys(records), plain);
    }
    {
        SCOPED_TRACE("recursive walk");
        std::string err;
        const auto records = read(request(true), &err);
        // The listing named the links of cur and new already: one warning
        // for each link.
        EXPECT_EQ(err, listing_warnings + outside + (root_ / ".Sub" / "cur" / "zz-sub-out").native() + "\n");
        std::vector<std::string> sources;
        // Sources are compared here, not keys, because both links into the tree share the key
        // store/kept. Cutting off the root leaves paths that start with a slash.
        for (const SourceRecord& record : records) sources.push_back(record.source.substr(root_.native().size()));
        EXPECT_EQ(sources, (std::vector<std::string>{"/.Sub/cur/10.host", "/.Sub/new/11.host",
                                                     "/cur/1700000001.host", "/cur/B-upper.host",
                                                     "/cur/b-lower.host", "/cur/new/14.host", "/cur/zz-abs-in",
                                                     "/nested/deep/NEW/12.host", "/new/1700000003.host",
                                                     "/new/zz-rel-in"}));
        // A link inside the tree is keyed by where it leads.
        ASSERT_EQ(records.size(), 10u);
        // These positions are /cur/zz-abs-in and /new/zz-rel-in in the sorted list above.
        for (std::size_t i : {6u, 9u}) {
            EXPECT_EQ(records[i].key, "store/kept");
            EXPECT_EQ(records[i].raw, "Subject: kept inside\n\n");
            EXPECT_EQ(records[i].error, "");
        }
        expect_no_secret(records);
    }
}

// cur or new may itself be a link: listed where it stays in the tree, and
// skipped, under the same count of ten, where it leads out.
TEST_F(MaildirLinks, ACurOrNewLinkIsListedOnlyInsideTheTree) {
    fs::remove_all(root_ / "new");
    fs::create_directory_symlink(secret_.parent_path(), root_ / "new");
    // The real directory keeps its messages under another name in the tree, so the link put in its
    // place leads inside.
    fs::rename(root_ / "cur", root_ / "real-cur");
    fs::create_directory_symlink("real-cur", root_ / "cur");
    for (bool recursive : {false, true}) {
        SCOPED_TRACE(recursive);
        std::string err;
        const auto records = read(request(recursive), &err);
        EXPECT_EQ(err, "tarnwick: warning: skipping Maildir link outside the tree: " + (root_ / "new").native() + "\n");
        // Searched by source because the record's position depends on whether the walk is
        // recursive. The source keeps the path through the link, while the key below names the
        // real directory.
        const auto linked = std::find_if(records.begin(), records.end(), [&](const SourceRecord& record) {
            return record.source == (root_ / "cur" / "1700000001.host").native();
        });
        ASSERT_NE(linked, records.end());
        EXPECT_EQ(linked->key, "real-cur/1700000001.host");
        EXPECT_EQ(linked->raw, read_file(root_ / "real-cur" / "1700000001.host"));
        expect_no_secret(records);
    }
}

// The list is fixed before the first record, so the tree may change under
// the reader between two records (the handler runs in that gap). Whatever
// takes a file's place, or its directory's, is refused on the descriptor the
// reader opened, and every other file is still read.
TEST_F(MaildirLinks, WhatIsSwappedInAfterTheListingIsNeverRead) {
    const fs::path cur = root_ / "cur";
    const auto swap = [&] {
        fs::remove(cur / "B-upper.host");
        fs::create_symlink(secret_, cur / "B-upper.host");
        fs::remove(cur / "b-lower.host");
        // A FIFO without a writer would block an ordinary open for reading. The reader has to open
        // it without waiting and then turn it down for its type, or this test would hang.
        ASSERT_EQ(mkfifo((cur / "b-lower.host").c_str(), 0600), 0);
        fs::remove(root_ / "new" / "1700000003.host");
        fs::create_directory(root_ / "new" / "1700000003.host");
        // A directory on the way becomes a link to one outside holding the
        // same name.
        write_file(secret_.parent_path() / "10.host", kSecret);
        fs::rename(root_ / ".Sub" / "cur", root_ / ".Sub" / "old-cur");
        fs::create_directory_symlink(secret_.parent_path(), root_ / ".Sub" / "cur");
    };
    std::vector<SourceRecord> records;
    ::testing::internal::CaptureStderr();
    read_maildir(request(true), [&](SourceRecord&& record) {
        // Runs after the first file is read and before the second is opened, so each later file is
        // met in its changed state.
        if (record.index == 1) swap();
        records.push_back(std::move(record));
        return true;
    });
    // The listing was over before the links appeared, so there is nothing to warn about. The
    // refusals are reported in the records instead.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto path = [&](const char* relative) { return (root_ / relative).native(); };
    // An empty second string means that the file must be read in full. The link is refused when it
    // is opened, the FIFO and the directory when the size is asked for, hence the two wordings.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {".Sub/cur/10.host", ""},
        {".Sub/new/11.host", ""},
        {"cur/1700000001.host", ""},
        {"cur/B-upper.host", "Cannot open input file: " + path("cur/B-upper.host") + ": link not followed"},
        {"cur/b-lower.host",
         "Cannot determine input file size: " + path("cur/b-lower.host") + ": Operation not supported"},
        {"cur/new/14.host", ""},
        {"nested/deep/NEW/12.host", ""},
        {"new/1700000003.host", "Cannot determine input file size: " + path("new/1700000003.host") + ": Is a directory"},
    };
    ASSERT_EQ(records.size(), expected.size());
    // This file was read before its directory was moved, so its text is compared with the copy now
    // found under old-cur.
    EXPECT_EQ(records[0].raw, read_file(root_ / ".Sub" / "old-cur" / "10.host"));
    for (std::size_t i = 1; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(records[i].key, expected[i].first);
        EXPECT_EQ(records[i].error, expected[i].second);
        if (expected[i].second.empty()) {
            EXPECT_EQ(records[i].raw, read_file(root_ / expected[i].first));
        } else {
            EXPECT_EQ(records[i].raw, "");
        }
    }
    expect_no_secret(records);

    // The directory swapped before its first file is read.
    records.clear();
    // Removes the link itself, not what it points to, so the real directory can take its name
    // back. The replacements in cur and new stay for the second run.
    fs::remove(root_ / ".Sub" / "cur");
    fs::rename(root_ / ".Sub" / "old-cur", root_ / ".Sub" / "cur");
    read_maildir(request(true), [&](SourceRecord&& record) {
        if (record.index == 1) {
            // The second record, .Sub/new/11.host, is next in line. After the swap its last name
            // is a regular file and only the directory above it is a link, so checking the last
            // path element alone would let the outside file through.
            fs::rename(root_ / ".Sub" / "new", root_ / ".Sub" / "old-new");
            fs::create_directory_symlink(secret_.parent_path(), root_ / ".Sub" / "new");
            write_file(secret_.parent_path() / "11.host", kSecret);
        }
        records.push_back(std::move(record));
        return true;
    });
    // Only a lower bound, because what the first run left in cur and new changes how many files
    // are listed. The second record is the one that matters.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1].error, "Cannot open input file: " + path(".Sub/new/11.host") + ": link not followed");
    expect_no_secret(records);
}

TEST_F(MaildirTree, LinkWarningCannotDriveTheTerminal) {
    // ESC ] 0 ; up to the BEL would set a terminal's title, and C2 9B is U+009B, a control
    // character that can start a command by itself. The name is valid UTF-8, so checking the
    // encoding would not stop it; the warning must show these bytes as \xNN text.
    fs::create_symlink("1700000001.host", root_ / "cur" / "z\x1b]0;owned\x07\xC2\x9B");
    std::string err;
    read(request(), &err);
    EXPECT_EQ(err, "tarnwick: warning: skipping Maildir link/reparse entry: " + (root_ / "cur").native() +
                       "/z\\x1B]0;owned\\x07\\xC2\\x9B\n");
}

TEST_F(MaildirTree, OddNamesFailOnlyTheirOwnRecord) {
    // FF and FE cannot occur in UTF-8, so this file gets an error and no content. Its key keeps
    // the raw bytes and its flags are still taken from the suffix.
    const std::string bad_name = "c-bad\xFF\xFE:2,S";
    write_file(root_ / "cur" / bad_name, "Subject: unnamed\n\n");
    // A backslash is an ordinary character in a POSIX file name, so it must not be taken for a
    // path separator.
    write_file(root_ / "cur" / "d\\back:2,R", "Subject: backslash\n\n");
    fs::create_symlink("1700000001.host", root_ / "cur" / "link\xFF");
    std::string err;
    const auto records = read(request(), &err);
    // In a warning the invalid byte becomes EF BF BD, the UTF-8 form of the replacement character
    // U+FFFD.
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
    // One byte over the limit of 99 set below. Only this record fails, and the next one is read as
    // usual.
    write_file(root_ / "cur" / "1700000001.host", std::string(100, 'x'));
    SourceRequest r = request();
    r.max_message_bytes = 99;
    auto records = read(r);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].error, "Message exceeds configured maximum size: " + (root_ / "cur/1700000001.host").native());
    EXPECT_EQ(records[0].raw, "");
    EXPECT_EQ(records[1].error, "");

    r = request();
    // The selection starts at the third message and max_messages allows one record. The two
    // skipped messages do not use up that allowance, and the record keeps its place in the full
    // list as its index.
    r.records = select_range(3, std::nullopt);
    r.max_messages = 1;
    records = read(r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].index, 3u);
    EXPECT_EQ(records[0].key, "cur/b-lower.host");

    Collector collector;
    // The collector's answer ends the run after the second record, and the return value counts the
    // records handed over, not the four files listed.
    collector.stop_after = 2;
    EXPECT_EQ(read_maildir(request(), collector.handler()), 2u);
    EXPECT_EQ(collector.records.size(), 2u);
}

// The list is fixed before the first record: a file gone by its turn is a
// failed record, and the run goes on.
TEST_F(MaildirTree, FileRemovedAfterListing) {
    std::vector<SourceRecord> records;
    read_maildir(request(), [&](SourceRecord&& record) {
        // Runs while the first record is handled, so the second file is still listed but gone when
        // its turn comes. The error is the one about the file size, not the one about opening.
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
