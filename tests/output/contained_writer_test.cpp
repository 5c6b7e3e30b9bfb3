// The contained writer against a sandbox holding a root and a directory
// outside it. Every attack asserts the exact message and that the outside
// directory, and the rest of the sandbox outside the root, did not change.
// Each test runs once with openat2 resolution and once with the
// element-by-element walk used where openat2 is missing.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "output/output.h"
#include "platform/platform.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything under `base` except the subtree `skip`, links not followed:
// one line per entry with its type and content or link target.
std::vector<std::string> snapshot(const fs::path& base, const fs::path& skip) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        std::string line = p.lexically_relative(base).native() + " ";
        fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            line += "link->" + fs::read_symlink(p).native();
        } else if (fs::is_regular_file(st)) {
            line += "file:" + read_file(p);
        } else if (fs::is_directory(st)) {
            line += "dir";
        } else {
            line += "other";
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(fs::symlink_status(root))) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().native().starts_with(".tarnwick-")) found.push_back(it->path().native());
        if (it->is_symlink()) it.disable_recursion_pending();
    }
    return found;
}

// What to catch of a write: the message, or "" when it succeeded.
std::string write_outcome(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                          const ContainedWriteOptions& options) {
    try {
        write_contained_file(target, bytes, overwrite, root, options);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The same through a stream, its content written in two pieces.
std::string stream_outcome(const fs::path& target, std::string_view bytes, bool overwrite, const fs::path& root,
                           const ContainedWriteOptions& options) {
    try {
        ContainedFileStream stream(target, overwrite, root, options);
        stream.write(bytes.substr(0, bytes.size() / 2));
        stream.write(bytes.substr(bytes.size() / 2));
        stream.commit();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

struct Mode {
    bool openat2;
    bool unnamed;
};

std::string mode_name(const testing::TestParamInfo<Mode>& info) {
    return std::string(info.param.openat2 ? "Openat2" : "Walk") + (info.param.unnamed ? "Unnamed" : "NamedTemp");
}

class ContainedWriter : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tw-output-XXXXXX").native();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        sandbox_ = pattern;
        root_ = sandbox_ / "root";
        outside_ = sandbox_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        write_file(outside_ / "secret", "outside content");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(sandbox_, ec);
    }

    ContainedWriteOptions options() const {
        ContainedWriteOptions o;
        o.use_openat2 = GetParam().openat2;
        o.use_unnamed_file = GetParam().unnamed;
        return o;
    }

    // S stands for the sandbox in paths and messages.
    std::string S(std::string_view text) const {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == 'S' && (i + 1 == text.size() || text[i + 1] == '/')) {
                out += sandbox_.native();
            } else {
                out += text[i];
            }
        }
        return out;
    }

    fs::path sandbox_;
    fs::path root_;
    fs::path outside_;
};

struct AttackCase {
    const char* what;
    std::function<void(const fs::path& sandbox)> setup;
    const char* target;
    const char* root;  // "" for none
    bool overwrite;
    const char* message;
    // Run between resolution and creation.
    std::function<void(const fs::path& sandbox)> race;
    // What the race itself legitimately moved outside the root.
    std::vector<std::string> moved_out;
};

void make_link(const fs::path& sandbox, const char* target, const char* link) {
    fs::create_symlink(sandbox / target, sandbox / link);
}

const AttackCase kAttacks[] = {
    {"the root itself is a link",
     [](const fs::path& s) { make_link(s, "outside", "linkroot"); },
     "S/linkroot/x", "S/linkroot", false,
     "Refusing to traverse a link or reparse point in the output path: S/linkroot", nullptr, {}},
    {"missing root below a link: nothing is created through it",
     [](const fs::path& s) { make_link(s, "outside", "lnk"); },
     "S/lnk/newroot/sub/x", "S/lnk/newroot", false,
     "Refusing to traverse a link or reparse point in the output path: S/lnk", nullptr, {}},
    {"link before a dot-dot in the root as written",
     [](const fs::path& s) {
         fs::create_directories(s / "outside/deep");
         make_link(s, "outside/deep", "lnk");
     },
     "S/lnk/../root/x", "S/lnk/../root", false,
     "Refusing to traverse a link or reparse point in the output path: S/lnk", nullptr, {}},
    {"link as the root's child",
     [](const fs::path& s) { make_link(s, "outside", "root/a"); },
     "S/root/a/x", "S/root", false,
     "Refusing to traverse a link or reparse point in the output path: S/root/a", nullptr, {}},
    {"link as a middle directory, missing directories below it",
     [](const fs::path& s) {
         fs::create_directories(s / "root/a");
         make_link(s, "outside", "root/a/b");
     },
     "S/root/a/b/c/d/x", "S/root", true,
     "Refusing to traverse a link or reparse point in the output path: S/root/a/b", nullptr, {}},
    {"dangling link as a directory",
     [](const fs::path& s) { make_link(s, "outside/missing", "root/a"); },
     "S/root/a/x", "S/root", false,
     "Refusing to traverse a link or reparse point in the output path: S/root/a", nullptr, {}},
    {"link on the path without an explicit root",
     [](const fs::path& s) { make_link(s, "outside", "root/a"); },
     "S/root/a/x", "", true,
     "Refusing to traverse a link or reparse point in the output path: S/root/a", nullptr, {}},
    {"link as the final name, overwrite",
     [](const fs::path& s) { make_link(s, "outside/secret", "root/x"); },
     "S/root/x", "S/root", true, "Refusing to write through a link or reparse point: S/root/x", nullptr, {}},
    {"link as the final name, no overwrite",
     [](const fs::path& s) { make_link(s, "outside/secret", "root/x"); },
     "S/root/x", "S/root", false, "Refusing to overwrite existing file: S/root/x", nullptr, {}},
    {"dangling link as the final name, overwrite",
     [](const fs::path& s) { make_link(s, "outside/new", "root/x"); },
     "S/root/x", "S/root", true, "Refusing to write through a link or reparse point: S/root/x", nullptr, {}},
    {"dangling link as the final name, no overwrite",
     [](const fs::path& s) { make_link(s, "outside/new", "root/x"); },
     "S/root/x", "S/root", false, "Refusing to overwrite existing file: S/root/x", nullptr, {}},
    {"dot-dot out of the root", nullptr, "S/root/../outside/x", "S/root", true,
     "Output path escapes its containment root: S/root/../outside/x", nullptr, {}},
    {"dot-dot below the root climbing out: no directory made", nullptr, "S/root/a/b/../../../outside/x", "S/root",
     false, "Output path escapes its containment root: S/root/a/b/../../../outside/x", nullptr, {}},
    {"absolute target elsewhere", nullptr, "S/outside/x", "S/root", true,
     "Output path escapes its containment root: S/outside/x", nullptr, {}},
    {"relative target under an absolute root", nullptr, "root/x", "S/root", true,
     "Output path escapes its containment root: root/x", nullptr, {}},
    {"FIFO at the target, overwrite",
     [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "root/x").c_str(), 0666), 0); },
     "S/root/x", "S/root", true, "Refusing to write to a non-regular file: S/root/x", nullptr, {}},
    {"FIFO at the target, no overwrite",
     [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "root/x").c_str(), 0666), 0); },
     "S/root/x", "S/root", false, "Refusing to write to a non-regular file: S/root/x", nullptr, {}},
    {"directory at the target, overwrite", [](const fs::path& s) { fs::create_directories(s / "root/x"); },
     "S/root/x", "S/root", true, "Refusing to write to a non-regular file: S/root/x", nullptr, {}},
    {"directory at the target, no overwrite", [](const fs::path& s) { fs::create_directories(s / "root/x"); },
     "S/root/x", "S/root", false, "Refusing to write to a non-regular file: S/root/x", nullptr, {}},
    {"file where a directory must be", [](const fs::path& s) { write_file(s / "root/a", "file"); },
     "S/root/a/x", "S/root", true, "Cannot create output directory: S/root/a (error 20)", nullptr, {}},
    {"FIFO where a directory must be",
     [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "root/a").c_str(), 0666), 0); },
     "S/root/a/x", "S/root", false, "Refusing to write to a non-regular file: S/root/a", nullptr, {}},
    {"FIFO as the root itself",
     [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "outside/fifo").c_str(), 0666), 0); },
     "S/outside/fifo/x", "S/outside/fifo", false, "Refusing to write to a non-regular file: S/outside/fifo", nullptr,
     {}},
    {"hard link into the outside, no overwrite",
     [](const fs::path& s) { fs::create_hard_link(s / "outside/secret", s / "root/x"); },
     "S/root/x", "S/root", false, "Refusing to overwrite existing file: S/root/x", nullptr, {}},
    {"final name swapped to a link after the check, overwrite", nullptr, "S/root/x", "S/root", true,
     "Refusing to write through a link or reparse point: S/root/x",
     [](const fs::path& s) { make_link(s, "outside/secret", "root/x"); }, {}},
    {"final name swapped to a link after the check, no overwrite", nullptr, "S/root/x", "S/root", false,
     "Refusing to overwrite existing file: S/root/x",
     [](const fs::path& s) { make_link(s, "outside/secret", "root/x"); }, {}},
    {"middle directory moved out and replaced by a link after resolution",
     [](const fs::path& s) { fs::create_directories(s / "root/a/b"); }, "S/root/a/b/x", "S/root", true,
     "Output containment violation: S/root/a/b/x resolved outside its root (handle landed at S/outside/moved/b/x)",
     [](const fs::path& s) {
         fs::rename(s / "root/a", s / "outside/moved");
         make_link(s, "outside/moved", "root/a");
     },
     {"outside/moved dir", "outside/moved/b dir"}},
};

// Every case holds for a file written whole and for one written as a
// stream, piece by piece.
TEST_P(ContainedWriter, AttackTable) {
    for (const auto writer : {write_outcome, stream_outcome}) {
    for (const AttackCase& c : kAttacks) {
        SCOPED_TRACE(std::string(c.what) + (writer == stream_outcome ? ", streamed" : ""));
        TearDown();
        SetUp();
        if (c.setup) c.setup(sandbox_);
        std::vector<std::string> before = snapshot(sandbox_, root_);
        ContainedWriteOptions o = options();
        if (c.race) {
            fs::path sandbox = sandbox_;
            o.after_resolve = [&c, sandbox] { c.race(sandbox); };
        }
        std::string root = S(c.root);
        EXPECT_EQ(writer(S(c.target), "payload", c.overwrite, root, o), S(c.message));
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), c.moved_out.begin(), c.moved_out.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(snapshot(sandbox_, root_), expected);
        EXPECT_EQ(read_file(outside_ / "secret"), "outside content");
        EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    }
    }
}

// A stream given up before its commit (the run failed) leaves nothing: no
// file under its name, no staged file beside it, an old file as it was.
TEST_P(ContainedWriter, AStreamNotCommittedLeavesNothing) {
    for (const bool existing : {false, true}) {
        if (existing) write_file(root_ / "report", "old");
        {
            ContainedFileStream stream(root_ / "report", true, root_, options());
            stream.write("new content");
        }
        EXPECT_EQ(fs::exists(root_ / "report"), existing);
        if (existing) {
            EXPECT_EQ(read_file(root_ / "report"), "old");
        }
        EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    }
}

// Where a file is written, checked and named, and its names at each step.
struct Steps {
    std::vector<std::string> after_resolve, before_commit, before_rename;
};

// While a new file is written no name shows in its folder but its own, once
// it has one; the hidden name a file system without unnamed files needs is
// there only while that one file is written.
TEST_P(ContainedWriter, NoHiddenNameShowsWhileWriting) {
    for (const auto writer : {write_outcome, stream_outcome}) {
        SCOPED_TRACE(writer == stream_outcome ? "streamed" : "whole");
        TearDown();
        SetUp();
        Steps seen;
        ContainedWriteOptions o = options();
        const fs::path sandbox = sandbox_;
        o.after_resolve = [&seen, sandbox] { seen.after_resolve = leftovers(sandbox); };
        o.before_commit = [&seen, sandbox] { seen.before_commit = leftovers(sandbox); };
        o.before_rename = [&seen, sandbox] { seen.before_rename = leftovers(sandbox); };
        ASSERT_EQ(writer(root_ / "sub" / "x", "payload", false, root_, o), "");
        EXPECT_EQ(read_file(root_ / "sub" / "x"), "payload");
        EXPECT_EQ(seen.after_resolve, std::vector<std::string>{});
        EXPECT_EQ(seen.before_commit.size(), GetParam().unnamed ? 0U : 1U);
        EXPECT_EQ(seen.before_rename.size(), GetParam().unnamed ? 0U : 1U);
        EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    }
}

// The hidden name is renamed away and a hard link to a file outside put in
// its place, just before the content is named: the target is given the
// content written, or the write is refused, and never the outside file.
TEST_P(ContainedWriter, SwappedHiddenNameNeverNamesAnOutsideFile) {
    for (const auto writer : {write_outcome, stream_outcome}) {
        for (const bool overwrite : {false, true}) {
            SCOPED_TRACE(std::string(writer == stream_outcome ? "streamed" : "whole") +
                         (overwrite ? ", overwrite" : ""));
            TearDown();
            SetUp();
            if (overwrite) write_file(root_ / "x", "old");
            ContainedWriteOptions o = options();
            const fs::path root = root_;
            const fs::path outside = outside_;
            bool swapped = false;
            o.before_rename = [root, outside, &swapped] {
                for (const auto& entry : fs::directory_iterator(root)) {
                    if (!entry.path().filename().native().starts_with(".tarnwick-")) continue;
                    fs::rename(entry.path(), root / "stolen");
                    fs::create_hard_link(outside / "secret", entry.path());
                    swapped = true;
                    return;
                }
            };
            const std::string outcome = writer(root_ / "x", "payload", overwrite, root_, o);
            EXPECT_EQ(swapped, !GetParam().unnamed);
            struct stat target {};
            struct stat secret {};
            ASSERT_EQ(stat((outside_ / "secret").c_str(), &secret), 0);
            if (lstat((root_ / "x").c_str(), &target) == 0) {
                EXPECT_NE(target.st_ino, secret.st_ino);
                EXPECT_EQ(read_file(root_ / "x"), outcome.empty() ? "payload" : "old");
            }
            if (!outcome.empty()) {
                EXPECT_TRUE(outcome.starts_with("Refusing to write through a link or reparse point (final name "
                                                "mismatch): " + (root_ / "x").native() + " opened as "))
                    << outcome;
            }
            EXPECT_EQ(read_file(outside_ / "secret"), "outside content");
            EXPECT_EQ(secret.st_nlink, swapped ? 2U : 1U);  // the swapper's own link, and no other
        }
    }
}

// A signal that ends the program while a file is written leaves no name
// behind it: an unnamed file has none, a hidden name is removed.
TEST_P(ContainedWriter, EndingSignalLeavesNoHiddenName) {
    const std::size_t hidden = GetParam().unnamed ? 0 : 1;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        ContainedWriteOptions o = options();
        const fs::path sandbox = sandbox_;
        const pid_t pid = fork();
        if (pid == 0) {
            o.before_commit = [sandbox, signal_number, hidden] {
                if (leftovers(sandbox).size() != hidden) _exit(3);
                raise(signal_number);
            };
            ContainedFileStream stream(root_ / "report", false, root_, o);
            stream.write("partial");
            stream.commit();
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(root_ / "report"));
    }
}

// Another process swaps a directory between the root as named and the file
// (RENAME_EXCHANGE, so no link is ever involved) with an empty one outside,
// either before the content is written or just before it is renamed into
// place: the write fails with the containment message, and no file is left
// in the directory that went outside.
TEST_P(ContainedWriter, DirectorySwappedOutAtAnyDepthLeavesNothingOutside) {
    struct Case {
        const char* swapped;  // relative to the sandbox
        bool at_rename;
        bool overwrite;
    };
    const Case cases[] = {
        {"root", false, false}, {"root", true, false},      {"root", true, true},
        {"root/rec", false, true}, {"root/rec", true, false}, {"root/rec/deep", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.swapped) + (c.at_rename ? " at the rename" : " before the write") +
                     (c.overwrite ? ", overwrite" : ""));
        TearDown();
        SetUp();
        fs::create_directories(root_ / "rec" / "deep");
        fs::create_directories(outside_ / "slot");
        const fs::path target = root_ / "rec" / "deep" / "x";
        const fs::path swapped = sandbox_ / c.swapped;
        const fs::path slot = outside_ / "slot";
        const auto swap = [swapped, slot] {
            ASSERT_EQ(renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, slot.c_str(), RENAME_EXCHANGE), 0);
        };
        ContainedWriteOptions o = options();
        (c.at_rename ? o.before_rename : o.after_resolve) = swap;
        const fs::path landed = slot / target.lexically_relative(swapped);
        EXPECT_EQ(write_outcome(target, "payload", c.overwrite, root_, o),
                  "Output containment violation: " + target.native() +
                      " resolved outside its root (handle landed at " + landed.native() + ")");
        EXPECT_FALSE(fs::exists(fs::symlink_status(landed)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(read_file(outside_ / "secret"), "outside content");
        EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    }
}

TEST_P(ContainedWriter, CreatesMissingDirectoriesAndWritesContent) {
    fs::path target = root_ / "record-000001-abc" / "deep" / "part-2-report.pdf";
    ASSERT_EQ(write_outcome(target, "%PDF-1.7 body", false, root_, options()), "");
    EXPECT_EQ(read_file(target), "%PDF-1.7 body");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});

    // The root itself may be missing too: it is created element by element.
    fs::path fresh = sandbox_ / "new" / "attachments";
    ASSERT_EQ(write_outcome(fresh / "a.txt", "", false, fresh, options()), "");
    EXPECT_TRUE(fs::is_regular_file(fresh / "a.txt"));
    EXPECT_EQ(fs::file_size(fresh / "a.txt"), 0u);
}

TEST_P(ContainedWriter, ExistingFileWithoutOverwriteIsUntouched) {
    write_file(root_ / "x", "old content");
    EXPECT_EQ(write_outcome(root_ / "x", "new", false, root_, options()),
              "Refusing to overwrite existing file: " + (root_ / "x").native());
    EXPECT_EQ(read_file(root_ / "x"), "old content");
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
}

TEST_P(ContainedWriter, OverwriteReplacesWholeFileAndKeepsPermissions) {
    write_file(root_ / "x", "a much longer old content");
    fs::permissions(root_ / "x", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(write_outcome(root_ / "x", "short", true, root_, options()), "");
    EXPECT_EQ(read_file(root_ / "x"), "short");
    EXPECT_EQ(fs::status(root_ / "x").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ASSERT_EQ(write_outcome(root_ / "x", "", true, root_, options()), "");
    EXPECT_EQ(fs::file_size(root_ / "x"), 0u);
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
}

TEST_P(ContainedWriter, OverwriteOfHardLinkNeverWritesThroughIt) {
    fs::create_hard_link(outside_ / "secret", root_ / "x");
    ASSERT_EQ(write_outcome(root_ / "x", "payload", true, root_, options()), "");
    EXPECT_EQ(read_file(root_ / "x"), "payload");
    EXPECT_EQ(read_file(outside_ / "secret"), "outside content");
    EXPECT_EQ(fs::hard_link_count(outside_ / "secret"), 1u);
}

TEST_P(ContainedWriter, BareFileNameLandsInCurrentDirectory) {
    fs::path previous = fs::current_path();
    fs::current_path(root_);
    std::string outcome = write_outcome("report.json", "{}", false, "", options());
    std::string escape = write_outcome("../report.json", "{}", false, ".", options());
    fs::current_path(previous);
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(read_file(root_ / "report.json"), "{}");
    EXPECT_EQ(escape, "Output path escapes its containment root: ../report.json");
    EXPECT_FALSE(fs::exists(sandbox_ / "report.json"));
}

TEST_P(ContainedWriter, RootWrittenWithDotDotIsWalkedAsWritten) {
    ASSERT_EQ(write_outcome(outside_ / ".." / "root" / "sub" / "x", "payload", false, outside_ / ".." / "root",
                            options()),
              "");
    EXPECT_EQ(read_file(root_ / "sub" / "x"), "payload");
}

TEST_P(ContainedWriter, DotDotThatStaysInsideIsResolvedByName) {
    // a/.. never reaches the file system, so even a link named there is not
    // looked at, and the file lands directly in the root.
    make_link(sandbox_, "outside", "root/a");
    ASSERT_EQ(write_outcome(root_ / "a" / ".." / "x", "payload", false, root_, options()), "");
    EXPECT_EQ(read_file(root_ / "x"), "payload");
    EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST_P(ContainedWriter, TargetNamingTheRootIsNoFile) {
    EXPECT_EQ(write_outcome(root_ / "sub" / "..", "x", true, root_, options()),
              "Cannot open output file: " + (root_ / "sub" / "..").native() + " (error 21)");
    EXPECT_FALSE(fs::exists(root_ / "sub"));
}

// What a write of content staged ahead gives, staged in `folder`: the
// message or "", and whether anything was staged.
struct StagedOutcome {
    bool staged;
    std::string result;
};
StagedOutcome staged_outcome(const fs::path& folder, const fs::path& target, std::string_view bytes, bool overwrite,
                             const fs::path& root, const ContainedWriteOptions& options) {
    StagedContent content = StagingFolder(folder, options).stage(bytes);
    StagedOutcome outcome{!content.empty(), ""};
    try {
        write_contained_file(target, bytes, overwrite, root, content, options);
    } catch (const std::runtime_error& e) {
        outcome.result = e.what();
    }
    return outcome;
}

// Runs `body` in a forked child and returns what it wrote to the pipe, so
// tests can change the process (identity, limits) without touching gtest's.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("unexpected: ") + e.what();
        }
        ssize_t ignored = write(fds[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[512];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// Takes from this process the capabilities by which root passes over file
// modes and ownership. It stays root, so it still enters the sandbox whatever
// mode and owner the host gave TMPDIR, as a switch to another user would not.
bool drop_permission_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        const std::uint32_t bit = ~(std::uint32_t{1} << (cap % 32));
        data[cap / 32].effective &= bit;
        data[cap / 32].permitted &= bit;
        data[cap / 32].inheritable &= bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_P(ContainedWriter, PermissionRefusals) {
    // Root ignores permissions, so the writes run in a child without the
    // capabilities that let it, and what must belong to someone else belongs
    // to nobody.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    const fs::perms rx = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(sandbox_, rx | fs::perms::owner_write);
    fs::permissions(root_, rx);
    // A sticky directory anyone may write to, holding a writable file that
    // belongs to someone else: it may not be replaced.
    const fs::path sticky = sandbox_ / "sticky";
    fs::create_directories(sticky);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    write_file(sticky / "x", "old content");
    fs::permissions(sticky / "x", fs::perms::all);
    write_file(sticky / "locked", "locked content");
    fs::permissions(sticky / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const fs::path& p : {sticky, sticky / "x", sticky / "locked"}) {
        ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0) << p;
    }

    ContainedWriteOptions o = options();
    fs::path root = root_;
    std::string result = in_child([&] {
        if (!drop_permission_capabilities() || access(root.c_str(), W_OK) == 0) return std::string("skip");
        return write_outcome(root / "x", "payload", false, root, o) + "|" +
               write_outcome(root / "sub" / "x", "payload", false, root, o) + "|" +
               write_outcome(sticky / "x", "payload", true, sticky, o) + "|" +
               write_outcome(sticky / "locked", "payload", true, sticky, o);
    });
    if (result == "skip") GTEST_SKIP() << "cannot drop the capabilities that pass over file permissions";
    EXPECT_EQ(result, "Cannot open output file: " + (root_ / "x").native() + " (error 13)|" +
                          "Cannot create output directory: " + (root_ / "sub").native() + " (error 13)|" +
                          "Cannot truncate output file: " + (sticky / "x").native() + " (error 1)|" +
                          "Cannot open output file: " + (sticky / "locked").native() + " (error 13)");
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_EQ(read_file(sticky / "x"), "old content");
    EXPECT_EQ(read_file(sticky / "locked"), "locked content");
}

// Out of descriptors at any point of a write is said as that, never as a
// file that landed outside its root.
TEST_P(ContainedWriter, TooManyOpenFilesIsNoContainmentViolation) {
    const fs::path root = root_;
    ContainedWriteOptions o = options();
    const std::string result = in_child([&] {
        std::string outcomes;
        const int lowest = open("/dev/null", O_RDONLY);
        close(lowest);
        rlimit usual{};
        getrlimit(RLIMIT_NOFILE, &usual);
        for (int spare = 0; spare < 12; ++spare) {
            rlimit limit{static_cast<rlim_t>(lowest + spare), usual.rlim_max};
            setrlimit(RLIMIT_NOFILE, &limit);
            const fs::path target = root / ("d" + std::to_string(spare)) / "x";
            try {
                write_contained_file(target, "payload", spare % 2 == 1, root, o);
                setrlimit(RLIMIT_NOFILE, &usual);
            } catch (const std::runtime_error& e) {
                // Back to the usual limit first: a sanitizer's own checks
                // of the exception need descriptors too.
                setrlimit(RLIMIT_NOFILE, &usual);
                outcomes += e.what();
            }
            outcomes += "\n";
        }
        return outcomes;
    });
    std::size_t failed = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = result.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = result.substr(begin, end - begin);
        if (line.empty()) continue;
        ++failed;
        EXPECT_TRUE(line.ends_with(" (error 24)")) << line;
        EXPECT_FALSE(line.starts_with("Output containment violation")) << line;
    }
    EXPECT_GT(failed, 0U) << result;
    EXPECT_LT(failed, 12U) << result;
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
}

TEST_P(ContainedWriter, FailedWriteKeepsOldFileAndLeavesNothing) {
    write_file(root_ / "x", "old content");
    ContainedWriteOptions o = options();
    fs::path root = root_;
    std::string result = in_child([&] {
        // A file-size limit makes the write fail part way.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Content that cannot be staged ahead is written at its turn, with
        // the outcome it has then.
        const StagedOutcome staged = staged_outcome(root, root / "staged", "longer than the limit", false, root, o);
        return write_outcome(root / "x", "new content, longer than the limit", true, root, o) + "|" +
               write_outcome(root / "fresh", "new content, longer than the limit", false, root, o) + "|" +
               (staged.staged ? "staged " : "") + staged.result;
    });
    EXPECT_EQ(result, "Failed while writing output file: " + (root_ / "x").native() + " (error 27)|" +
                          "Failed while writing output file: " + (root_ / "fresh").native() + " (error 27)|" +
                          "Failed while writing output file: " + (root_ / "staged").native() + " (error 27)");
    EXPECT_FALSE(fs::exists(root_ / "staged"));
    EXPECT_EQ(read_file(root_ / "x"), "old content");
    EXPECT_FALSE(fs::exists(root_ / "fresh"));
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
}

// A file in its turn that finds the disk full while content for later files
// is staged ahead: that content is given back and the file written once
// more, so the files named, and the one that fails, are those of writing
// one file after another (64 KiB of tmpfs: 16 pages, 6 a file).
TEST_P(ContainedWriter, AFullDiskGivesBackWhatIsStagedAhead) {
    const fs::path root = root_;
    ContainedWriteOptions o = options();
    const std::string result = in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return std::string("skip");
        }
        const std::string page_six(24 << 10, 'x');
        StagingFolder folder(root, o);
        StagedContent later[] = {folder.stage(std::string(24 << 10, 'a')), folder.stage(std::string(24 << 10, 'b'))};
        std::string outcome = later[0].empty() ? "unstaged" : "staged";
        outcome += "|" + write_outcome(root / "first", page_six, false, root, o);
        const char* names[] = {"a", "b"};
        for (int i = 0; i < 2; ++i) {
            try {
                write_contained_file(root / names[i], std::string(24 << 10, names[i][0]), false, root, later[i], o);
                outcome += "|";
            } catch (const std::runtime_error& e) {
                outcome += std::string("|") + e.what();
            }
        }
        for (const char* name : {"first", "a", "b"}) {
            outcome += "|" + std::to_string(fs::exists(root / name) ? fs::file_size(root / name) : 0);
        }
        return outcome + "|" + std::to_string(leftovers(root).size());
    });
    if (result == "skip") GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own (needs root)";
    EXPECT_EQ(result, std::string(GetParam().unnamed ? "staged" : "unstaged") + "||" +
                          "|Failed while writing output file: " + (root_ / "b").native() + " (error 28)|24576|24576|0|0");
}

// The same where the disk runs out of inodes, which a record's folder needs
// as much as a file: with content staged ahead, each file and folder written
// in turn has the outcome it has with nothing staged, whatever the number of
// inodes left (the record folder's mkdirat included).
TEST_P(ContainedWriter, OutOfInodesEveryStepHasTheOutcomeOfWritingInTurn) {
    if (!GetParam().unnamed) GTEST_SKIP() << "only unnamed files are staged ahead";
    const fs::path root = root_;
    ContainedWriteOptions o = options();
    const auto run = [&](int inodes, bool stage) {
        return in_child([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", root.c_str(), "tmpfs", 0, ("nr_inodes=" + std::to_string(inodes)).c_str()) != 0) {
                return std::string("skip");
            }
            const char* names[] = {"rec1/a", "rec1/b", "rec2/c", "rec3/d", "rec3/e"};
            std::vector<StagedContent> later;
            {
                StagingFolder folder(root, o);
                for (const char* name : names) later.push_back(stage ? folder.stage(name) : StagedContent());
            }
            std::string outcome;
            for (std::size_t i = 0; i < later.size(); ++i) {
                try {
                    write_contained_file(root / names[i], names[i], false, root, later[i], o);
                    outcome += "ok";
                } catch (const std::runtime_error& e) {
                    outcome += e.what();
                }
                outcome += "|";
            }
            later.clear();
            return outcome + std::to_string(leftovers(root).size());
        });
    };
    for (int inodes = 2; inodes <= 9; ++inodes) {
        SCOPED_TRACE("inodes " + std::to_string(inodes));
        const std::string in_turn = run(inodes, false);
        if (in_turn == "skip") GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own (needs root)";
        EXPECT_EQ(run(inodes, true), in_turn);
    }
}

// Records staged one after another in the same folder share one descriptor
// of it: what is held open ahead is the staged files and that one folder.
TEST_P(ContainedWriter, StagedFilesShareOneDescriptorOfTheirFolder) {
    if (!GetParam().unnamed) GTEST_SKIP() << "only unnamed files are staged ahead";
    const fs::path root = root_;
    const ContainedWriteOptions o = options();
    // In a process of its own: a disk found full elsewhere stops staging.
    const std::string held = in_child([&] {
        const std::uint64_t before = platform::open_descriptor_count();
        std::vector<StagedContent> staged;
        for (int record = 0; record < 8; ++record) {
            StagingFolder folder(root, o);
            staged.push_back(folder.stage("record " + std::to_string(record)));
            if (staged.back().empty()) return std::string("not staged");
        }
        const std::uint64_t ahead = platform::open_descriptor_count() - before;
        staged.clear();
        return std::to_string(ahead) + " " + std::to_string(platform::open_descriptor_count() - before);
    });
    EXPECT_EQ(held, "9 0");
}

// Content staged ahead in the folder gets the outcome of a write at its turn:
// the same file, the same refusals, and nothing left of it either way.
TEST_P(ContainedWriter, StagedContentGetsTheOutcomeOfAWriteAtItsTurn) {
    write_file(root_ / "taken", "old content");
    write_file(root_ / "kept-mode", "old content, longer");
    fs::permissions(root_ / "kept-mode", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(outside_ / "secret", root_ / "link");
    struct Case {
        const char* target;
        bool overwrite;
        std::string expected;  // the message, or "" and then the content
    } cases[] = {
        {"record-000001-abc/part-2-a.pdf", false, ""},
        {"taken", false, "Refusing to overwrite existing file: " + (root_ / "taken").native()},
        // A file replaced takes the old one's permissions: written afresh.
        {"kept-mode", true, ""},
        {"link", true, "Refusing to write through a link or reparse point: " + (root_ / "link").native()},
        {"../outside/new", false, "Output path escapes its containment root: " + (root_ / "../outside/new").native()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const fs::path target = root_ / c.target;
        const StagedOutcome outcome = staged_outcome(root_, target, "staged bytes", c.overwrite, root_, options());
        // Only unnamed content is staged ahead: a hidden name would show.
        EXPECT_EQ(outcome.staged, GetParam().unnamed);
        EXPECT_EQ(outcome.result, c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(read_file(target), "staged bytes");
        }
        EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    }
    EXPECT_EQ(read_file(root_ / "taken"), "old content");
    EXPECT_EQ(fs::status(root_ / "kept-mode").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(outside_ / "secret"), "outside content");
    EXPECT_FALSE(fs::exists(outside_ / "new"));
}

// Staged content that never gets its turn leaves nothing; while it waits,
// an unnamed file shows no name at all, and where there are none nothing is
// staged.
TEST_P(ContainedWriter, StagedContentDroppedLeavesNothing) {
    const std::vector<std::string> before = snapshot(sandbox_, {});
    {
        StagingFolder folder(root_, options());
        ASSERT_EQ(folder.open(), GetParam().unnamed);
        StagedContent first = folder.stage("one");
        StagedContent second = folder.stage(std::string(1 << 20, 'x'));
        EXPECT_EQ(first.empty(), !GetParam().unnamed);
        EXPECT_EQ(second.empty(), !GetParam().unnamed);
        EXPECT_EQ(leftovers(sandbox_).size(), 0U);
        StagedContent moved = std::move(first);
    }
    EXPECT_EQ(snapshot(sandbox_, {}), before);
}

// Before the folder exists (the first file named in it makes it), content
// waits unnamed in the folder above it, and only where files can be
// unnamed: a hidden name there would lie outside the folder.
TEST_P(ContainedWriter, StagingBeforeTheFolderExists) {
    const fs::path folder = sandbox_ / "new" / "attachments";
    const fs::path target = folder / "record-000001-abc" / "a.txt";
    const StagedOutcome outcome = staged_outcome(folder, target, "early bytes", false, folder, options());
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(read_file(target), "early bytes");
    EXPECT_EQ(leftovers(sandbox_), std::vector<std::string>{});
    if (!GetParam().unnamed) {
        EXPECT_FALSE(outcome.staged);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ContainedWriter,
                         testing::Values(Mode{true, true}, Mode{false, true}, Mode{true, false}, Mode{false, false}),
                         mode_name);

}  // namespace
}  // namespace tarnwick
