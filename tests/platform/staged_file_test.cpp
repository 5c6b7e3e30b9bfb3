// A staged file in each of its two forms, unnamed and under a hidden name:
// what names the folder holds at each step, and that every way out leaves
// none but the one given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StagedFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tw-staged-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(open_directory(dir_, fd_), 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().native());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::size_t hidden() const {
        const std::vector<std::string> all = names();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [](const std::string& n) { return n.starts_with(".tarnwick-"); }));
    }
    // A file written with "payload", unnamed or under a hidden name.
    void make(StagedFile& file) {
        ASSERT_EQ(file.create(fd_.get(), 0644, GetParam()), 0);
        ASSERT_EQ(file.unnamed(), GetParam());
        ASSERT_EQ(file.write("payload", 7), 0);
        EXPECT_EQ(hidden(), GetParam() ? 0U : 1U);
    }

    fs::path dir_;
    UniqueFd fd_;
};

TEST_P(StagedFiles, LinkedToItsNameLeavesOnlyThatName) {
    {
        StagedFile file;
        make(file);
        ASSERT_EQ(file.link_as("final"), 0);
        EXPECT_EQ(names(), std::vector<std::string>{"final"});
    }
    EXPECT_EQ(content(dir_ / "final"), "payload");
    EXPECT_EQ(names(), std::vector<std::string>{"final"});
}

TEST_P(StagedFiles, AnExistingNameIsRefusedAndNothingIsLeft) {
    std::ofstream(dir_ / "taken") << "old";
    {
        StagedFile file;
        make(file);
        EXPECT_EQ(file.link_as("taken"), EEXIST);
    }
    EXPECT_EQ(content(dir_ / "taken"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

// The file replaced waits under the hidden name until the replacement is
// kept, which removes it, or undone, which gives it its name back; either
// way no hidden name is left.
TEST_P(StagedFiles, ReplacingLeavesNoHiddenName) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "undone");
        fs::remove(dir_ / "old");
        std::ofstream(dir_ / "old") << "old content";
        StagedFile file;
        make(file);
        ASSERT_EQ(file.replace("old"), 0);
        bool same = false;
        ASSERT_EQ(file.holds_name("old", same), 0);
        EXPECT_TRUE(same);
        EXPECT_EQ(content(dir_ / "old"), "payload");
        EXPECT_FALSE(file.replaced_for_good());
        if (keep) {
            file.keep_replacement();
        } else {
            file.undo_replacement();
        }
        EXPECT_EQ(content(dir_ / "old"), keep ? "payload" : "old content");
        EXPECT_EQ(names(), std::vector<std::string>{"old"});
    }
}

TEST_P(StagedFiles, DroppedLeavesNothing) {
    {
        StagedFile file;
        make(file);
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// Where the descriptor cannot be linked, unnamed content is copied under a
// hidden name with its permissions.
TEST_P(StagedFiles, CopiedUnderAHiddenNameAndEmptied) {
    StagedFile file;
    make(file);
    ASSERT_EQ(file.name_by_copy(), 0);
    EXPECT_FALSE(file.unnamed());
    EXPECT_EQ(hidden(), 1U);
    ASSERT_EQ(file.link_as("copied"), 0);
    EXPECT_EQ(content(dir_ / "copied"), "payload");
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(dir_ / "copied").permissions() & fs::perms::all), 0644 & ~mask);
    // Let go of once named, the content keeps its name.
    file.drop();
    EXPECT_EQ(content(dir_ / "copied"), "payload");
    EXPECT_EQ(names(), std::vector<std::string>{"copied"});
}

INSTANTIATE_TEST_SUITE_P(Forms, StagedFiles, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Unnamed" : "Named");
                         });

}  // namespace
}  // namespace tarnwick::platform
