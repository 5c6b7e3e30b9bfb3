#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "util/util.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Utf8Case {
    std::string bytes;
    bool valid;
    const char* what;
};

const Utf8Case kUtf8Cases[] = {
    {"", true, "empty"},
    {"plain ascii path/name.eml", true, "ascii"},
    {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, "two, three and four bytes"},
    {"\xC2\x80", true, "lowest two-byte"},
    {"\xDF\xBF", true, "highest two-byte"},
    {"\xE0\xA0\x80", true, "lowest three-byte"},
    {"\xED\x9F\xBF", true, "U+D7FF"},
    {"\xEE\x80\x80", true, "U+E000"},
    {"\xEF\xBF\xBF", true, "U+FFFF"},
    {"\xF0\x90\x80\x80", true, "U+10000"},
    {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
    {std::string("a\0b", 3), true, "NUL is well-formed"},
    {"\xC3\x28", false, "bad continuation"},
    {"\xC0\xAF", false, "overlong slash"},
    {"\xC1\xBF", false, "overlong two-byte"},
    {"\xE0\x9F\xBF", false, "overlong three-byte"},
    {"\xF0\x8F\xBF\xBF", false, "overlong four-byte"},
    {"\xED\xA0\x80", false, "high surrogate"},
    {"\xED\xBF\xBF", false, "low surrogate"},
    {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
    {"\xF5\x80\x80\x80", false, "F5 lead"},
    {"\xFF", false, "FF"},
    {"\x80", false, "lone continuation"},
    {"\xE2\x82", false, "truncated three-byte"},
    {"\xF0\x9F\x98", false, "truncated four-byte"},
    {"\xC3", false, "truncated two-byte"},
    {"\xE2\x28\xA1", false, "three-byte, bad second"},
    {"\xE2\x82\x28", false, "three-byte, bad third"},
    {"\xF0\x9F\x98\x28", false, "four-byte, bad fourth"},
};

TEST(Utf8, ValidatesStrictly) {
    for (const auto& c : kUtf8Cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf8, FindsFaultsInsideAndAfterLongAsciiRuns) {
    // The ASCII fast path moves in steps of eight: a fault at every offset
    // around those steps, and a multi-byte sequence straddling them, must be seen.
    for (std::size_t prefix = 0; prefix < 24; ++prefix) {
        for (const auto& c : kUtf8Cases) {
            const std::string padded = std::string(prefix, 'a') + c.bytes + std::string(prefix % 9, 'b');
            EXPECT_EQ(is_valid_utf8(padded), c.valid) << c.what << " after " << prefix;
        }
    }
}

TEST(Paths, ConversionsKeepBytesAndMessages) {
    struct Case {
        std::string bytes;
        const char* from_error;  // path_from_utf8; nullptr when it converts
        const char* to_error;    // path_to_utf8 of a path holding these bytes
    };
    const Case cases[] = {
        {"", nullptr, nullptr},
        {"dir/sub\\name with space.eml", nullptr, nullptr},
        {"/tmp/\xC3\xA4/\xF0\x9F\x98\x80", nullptr, nullptr},
        {"\xC3\x28", "Invalid UTF-8 path argument", "Failed to convert filesystem path to UTF-8"},
        {"\xC0\xAF", "Invalid UTF-8 path argument", "Failed to convert filesystem path to UTF-8"},
        // The bytes a lone high surrogate would take in UTF-8.
        {"a\xED\xA0\x80", "Invalid UTF-8 path argument", "Failed to convert filesystem path to UTF-8"},
        {"\xE2\x82", "Invalid UTF-8 path argument", "Failed to convert filesystem path to UTF-8"},
        // A NUL is UTF-8 but would cut the path short when the file is opened.
        {std::string("a\0b", 3), "Failed to convert UTF-8 path argument", nullptr},
    };
    for (const auto& c : cases) {
        if (c.from_error) {
            try {
                (void)path_from_utf8(c.bytes);
                ADD_FAILURE() << "no throw for " << c.bytes;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.from_error);
            }
        } else {
            EXPECT_EQ(path_from_utf8(c.bytes).native(), c.bytes);
            EXPECT_EQ(path_to_utf8(path_from_utf8(c.bytes)), c.bytes);
        }
        const fs::path raw(c.bytes);
        if (c.to_error) {
            try {
                (void)path_to_utf8(raw);
                ADD_FAILURE() << "no throw for " << c.bytes;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.to_error);
            }
        } else {
            EXPECT_EQ(path_to_utf8(raw), c.bytes);
        }
    }
}

class ReadWholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("tw_read_whole_file_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    static std::string error_of(const fs::path& p) {
        try {
            (void)read_whole_file(p);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    fs::path dir_;
};

TEST_F(ReadWholeFile, ReadsExactBytes) {
    std::string bytes = "From: a\r\n\r\nbody\0with NUL\xFF";
    bytes += std::string(200000, 'x');  // beyond one read call's usual size
    EXPECT_EQ(read_whole_file(write("m.eml", bytes)), bytes);
    EXPECT_EQ(read_whole_file(write("empty.eml", "")), "");
}

TEST_F(ReadWholeFile, FailuresNameThePath) {
    const fs::path missing = dir_ / "missing.eml";
    EXPECT_EQ(error_of(missing), "Cannot open input file: " + missing.native());
    EXPECT_EQ(error_of(dir_), "Cannot open input file: " + dir_.native());
    // A name that is not UTF-8 still appears with its own bytes.
    const fs::path odd = dir_ / "bad\xFF.eml";
    EXPECT_EQ(error_of(odd), "Cannot open input file: " + odd.native());
    // The file "a" exists, but a path with a NUL after "a" must not open it.
    write("a", "secret");
    const fs::path with_nul((dir_ / "a").native() + std::string("\0b", 2));
    EXPECT_EQ(error_of(with_nul).rfind("Cannot open input file: ", 0), 0u);
}

TEST_F(ReadWholeFile, LimitIsCheckedOnTheOpenedFile) {
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        bool read;
    };
    const Case cases[] = {{0, 0, true}, {1, 0, false}, {10, 10, true}, {11, 10, false}, {70000, 69999, false}};
    for (const auto& c : cases) {
        const std::string bytes(c.size, 'm');
        const fs::path p = write("limited.eml", bytes);
        const std::optional<std::string> got = read_whole_file(p, c.limit);
        ASSERT_EQ(got.has_value(), c.read) << c.size << " " << c.limit;
        if (got) {
            EXPECT_EQ(*got, bytes);
        }
    }
    // A file that was small when the caller looked and is replaced by a
    // large one before the read is refused, not read.
    const fs::path p = write("swapped.eml", "small");
    const std::uint64_t checked_size = fs::file_size(p);
    write("swapped.eml", std::string(1 << 20, 'L'));
    EXPECT_EQ(read_whole_file(p, checked_size), std::nullopt);
}

TEST_F(ReadWholeFile, StreamsAreReadButStayBounded) {
    // A device has no size up front; an endless one must stop at the limit.
    EXPECT_EQ(read_whole_file("/dev/zero", 100000), std::nullopt);
    EXPECT_EQ(read_whole_file("/dev/zero", 0), std::nullopt);
    EXPECT_EQ(read_whole_file("/dev/null", 0), std::optional<std::string>(""));
    EXPECT_EQ(read_whole_file("/dev/null"), "");
}

}  // namespace
}  // namespace tarnwick
