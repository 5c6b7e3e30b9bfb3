/*
 * Checks that a path is opened relative to a directory descriptor only when it stays beneath that
 * directory and passes through no symbolic link. The fixture builds a small tree with a file,
 * links, a fifo and a file outside the root, then opens the root. One table of paths and expected
 * error codes is run through both ways of resolving, and the descriptors obtained are then used to
 * read a file's status and list a directory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

class ReadBeneath : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tw-beneath-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        const fs::path root = scratch_ / "root";
        fs::create_directories(root / "dir");
        std::ofstream(root / "dir" / "file") << "inside";
        std::ofstream(scratch_ / "outside") << "outside";
        // The target is relative to the link's own folder, so this link stays inside the root; it
        // is refused for being a link, not for where it leads.
        fs::create_symlink("file", root / "dir" / "link-in");
        fs::create_symlink(scratch_ / "outside", root / "link-out");
        fs::create_directory_symlink("dir", root / "dirlink");
        ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(open_directory(root, root_), 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    fs::path scratch_;
    UniqueFd root_;
};

// Both ways of resolving give the same answers: openat2 where the kernel has
// it, and the element-by-element walk behind it.
TEST_F(ReadBeneath, OpensOnlyWhatLiesBeneathWithoutALink) {
    // An error of 0 means the open must succeed; any other value is the errno the call must
    // return.
    struct Case {
        const char* relative;
        bool directory;
        int error;
    };
    const Case cases[] = {
        {"dir/file", false, 0},
        {"dir//file", false, 0},
        {"", true, 0},
        {"dir", true, 0},
        {"fifo", false, 0},  // opened without waiting for a writer
        {"dir/link-in", false, ELOOP},
        {"link-out", false, ELOOP},
        {"dirlink/file", false, ELOOP},
        {"dirlink", true, ENOTDIR},
        {"dir/missing", false, ENOENT},
        {"dir/file/x", false, ENOTDIR},
        {"dir/file", true, ENOTDIR},
        {"..", false, EXDEV},
        {"dir/../../outside", false, EXDEV},
    };
    for (bool use_openat2 : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.relative) + (use_openat2 ? " openat2" : " walk"));
            // A new descriptor for each case, so that its validity tells of this call alone.
            UniqueFd fd;
            EXPECT_EQ(open_beneath(root_.get(), c.relative, c.directory, use_openat2, fd), c.error);
            EXPECT_EQ(fd.valid(), c.error == 0);
        }
        UniqueFd fd;
        ASSERT_EQ(open_beneath(root_.get(), "dir/file", false, use_openat2, fd), 0);
        FileStatus status;
        ASSERT_EQ(file_status(fd.get(), status), 0);
        EXPECT_TRUE(status.regular);
        // The length of "inside"; the file outside the root has 7 bytes.
        EXPECT_EQ(status.size, 6u);

        UniqueFd dir;
        ASSERT_EQ(open_beneath(root_.get(), "dir", true, use_openat2, dir), 0);
        std::vector<DirectoryEntry> entries;
        ASSERT_EQ(list_directory(dir.get(), entries), 0);
        // The file and the link beside it: a link is listed though it cannot be opened, and the
        // "." and ".." entries are left out.
        ASSERT_EQ(entries.size(), 2u);
        // The listing leaves the caller's descriptor open and usable.
        entries.clear();
        ASSERT_EQ(list_directory(dir.get(), entries), 0);
        EXPECT_EQ(entries.size(), 2u);
    }
}

}  // namespace
}  // namespace tarnwick::platform
