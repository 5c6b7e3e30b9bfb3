// The contained writer where the file system refuses links, stood for by a
// linkat of this program's own that fails with the errno a test chooses
// (and otherwise passes every call on), and where a check after the naming
// finds the folder gone out of the root.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "output/output.h"
#include "platform/platform.h"

namespace {
// 0: links are made as usual.
std::atomic<int> g_link_refusal{0};
}  // namespace

extern "C" int linkat(int olddir, const char* oldpath, int newdir, const char* newpath, int flags) {
    if (const int refusal = g_link_refusal.load()) {
        errno = refusal;
        return -1;
    }
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const auto next = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
    return next(olddir, oldpath, newdir, newpath, flags);
}

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string outcome(const fs::path& target, bool overwrite, const fs::path& root, const ContainedWriteOptions& o) {
    try {
        write_contained_file(target, "payload", overwrite, root, o);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Every entry beneath `top` that is not a final name: a hidden name left.
std::size_t hidden_names(const fs::path& top) {
    std::size_t found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        found += entry.path().filename().native().starts_with(".") ? 1 : 0;
    }
    return found;
}

class RefusedLinks : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tw-links-XXXXXX").native();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        sandbox_ = pattern;
        root_ = sandbox_ / "root";
        outside_ = sandbox_ / "outside";
        fs::create_directories(root_ / "rec");
        fs::create_directories(outside_);
    }
    void TearDown() override {
        g_link_refusal = 0;
        std::error_code ec;
        fs::remove_all(sandbox_, ec);
    }
    fs::path sandbox_;
    fs::path root_;
    fs::path outside_;
};

// Runs `body` in a child process and returns what it returns: a disk
// found full stops the staging of the whole process, this test's child
// alone here.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string result = body();
        (void)!write(fds[1], result.data(), result.size());
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// The rule, as the writer applies it, for every errno a link could be
// refused with: a refusal that means "no links here" writes the file by
// the named file and the rename, any other fails it with its reason and
// leaves an existing file as it was; nothing hidden is left either way.
TEST_F(RefusedLinks, EveryErrnoFallsBackOrFailsByTheRule) {
    for (const int code : {ENOSYS, EOPNOTSUPP, EMLINK, EPERM, ENOENT}) EXPECT_TRUE(platform::means_no_links(code));
    for (const int code : {EROFS, EACCES, ENOSPC, EDQUOT, EIO}) EXPECT_FALSE(platform::means_no_links(code));
    const fs::path target = root_ / "rec" / "x";
    const fs::path sandbox = sandbox_;
    const std::string wrong = in_child([&] {
        std::string wrong;
        for (int code = 1; code < 134; ++code) {
            for (const bool unnamed : {true, false}) {
                for (const bool overwrite : {false, true}) {
                    const std::string label = std::string(strerrorname_np(code) ? strerrorname_np(code) : "?") +
                                              (unnamed ? ", unnamed" : ", named") +
                                              (overwrite ? ", overwrite: " : ": ");
                    fs::remove(target);
                    if (overwrite) write_file(target, "old");
                    ContainedWriteOptions o;
                    o.use_unnamed_file = unnamed;
                    g_link_refusal = code;
                    const std::string result = outcome(target, overwrite, sandbox / "root", o);
                    g_link_refusal = 0;
                    const std::string content = fs::exists(target) ? read_file(target) : "";
                    // A hidden name replacing a file is moved, never linked.
                    const bool links = unnamed || !overwrite;
                    bool right = false;
                    if (!links || platform::means_no_links(code)) {
                        right = result.empty() && content == "payload";
                    } else if (code == EEXIST && !overwrite) {
                        right = result == "Refusing to overwrite existing file: " + target.native();
                    } else {
                        right = result.ends_with(" (error " + std::to_string(code) + ")") &&
                                content == (overwrite ? "old" : "");
                    }
                    if (!right) wrong += label + result + " [" + content + "]\n";
                    if (hidden_names(sandbox) != 0) wrong += label + "a hidden name left\n";
                }
            }
        }
        return wrong;
    });
    EXPECT_EQ(wrong, "");
}

// Where an unnamed file cannot be linked it is copied under a hidden name
// and moved; when the folder has left the root before the check that
// follows, the file that was named is the one taken back, and a file it
// replaced gets its name back.
TEST_F(RefusedLinks, ACopiedFileInAFolderMovedOutIsTakenBack) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "new file");
        TearDown();
        SetUp();
        const fs::path target = root_ / "rec" / "x";
        if (overwrite) write_file(target, "old");
        const fs::path moved = outside_ / "moved";
        ContainedWriteOptions o;
        o.before_rename = [&] { fs::rename(root_ / "rec", moved); };
        g_link_refusal = ENOENT;  // no /proc, no AT_EMPTY_PATH: the copy path
        const std::string result = outcome(target, overwrite, root_, o);
        g_link_refusal = 0;
        EXPECT_EQ(result, "Output containment violation: " + target.native() +
                              " resolved outside its root (handle landed at " + (moved / "x").native() + ")");
        EXPECT_EQ(fs::exists(moved / "x") ? read_file(moved / "x") : "none", overwrite ? "old" : "none");
        EXPECT_EQ(hidden_names(sandbox_), 0U);
    }
}

// Replacing a file whose folder is exchanged with another just before the
// rename: the check after it fails, and the file replaced, now outside, is
// given back its name and content; the folder that came in is untouched.
TEST_F(RefusedLinks, AReplacedFileComesBackWhenItsFolderWasExchanged) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "linked" : "copied");
        TearDown();
        SetUp();
        write_file(root_ / "rec" / "x", "old");
        fs::create_directories(outside_ / "slot");
        write_file(outside_ / "slot" / "x", "slot file");
        ContainedWriteOptions o;
        o.before_rename = [&] {
            ASSERT_EQ(renameat2(AT_FDCWD, (root_ / "rec").c_str(), AT_FDCWD, (outside_ / "slot").c_str(),
                                RENAME_EXCHANGE),
                      0);
        };
        g_link_refusal = links ? 0 : ENOENT;
        const std::string result = outcome(root_ / "rec" / "x", true, root_, o);
        g_link_refusal = 0;
        EXPECT_TRUE(result.starts_with("Output containment violation: ")) << result;
        EXPECT_EQ(read_file(outside_ / "slot" / "x"), "old");
        EXPECT_EQ(read_file(root_ / "rec" / "x"), "slot file");
        EXPECT_EQ(hidden_names(sandbox_), 0U);
    }
}

}  // namespace
}  // namespace tarnwick
