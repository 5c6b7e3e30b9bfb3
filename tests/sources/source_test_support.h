// Shared pieces of the source tests: a scratch directory, file writing, and
// collecting what a source hands over.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sources.h"

namespace tarnwick::testing_support {

namespace fs = std::filesystem;

// Owns a fresh directory for the life of the object and deletes it with everything in it. Copying
// is disabled, as two owners would both remove the same path.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tw-sources-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away the owner's rights on the directory, which would block the
        // removal. The error_code overloads keep file system errors from being thrown out of the
        // destructor.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, since it leaves the stream in a failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be read fails the test rather than compare as empty.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline fs::path fixture(std::string_view relative) {
    const char* root = std::getenv("TARNWICK_FIXTURES");
    // The environment variable, when set, wins over the path compiled in through the macro of the
    // same name.
    return fs::path(root != nullptr ? root : TARNWICK_FIXTURES) / "sources" / relative;
}

// A handler that keeps every record and answers true until `stop_after`
// records have arrived.
struct Collector {
    std::vector<SourceRecord> records;
    std::size_t stop_after = static_cast<std::size_t>(-1);
    RecordHandler handler() {
        // The handler holds a pointer to this Collector, which must therefore outlive it and stay
        // where it is.
        return [this](SourceRecord&& record) {
            records.push_back(std::move(record));
            return records.size() < stop_after;
        };
    }
};

// Without a last value the range is open-ended. It is stored as given, with no check or
// normalizing.
inline RecordSelection select_range(std::uint64_t first, std::optional<std::uint64_t> last) {
    RecordSelection selection;
    selection.ranges.push_back(RecordRange{first, last});
    return selection;
}

inline void expect_same_records(const std::vector<SourceRecord>& expected, const std::vector<SourceRecord>& actual,
                                const std::string& context) {
    // Stops before the loop could index past the shorter list. It leaves only this helper, so the
    // calling test carries on.
    ASSERT_EQ(expected.size(), actual.size()) << context;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const SourceRecord& e = expected[i];
        const SourceRecord& a = actual[i];
        SCOPED_TRACE(context + " record " + std::to_string(i + 1));
        EXPECT_EQ(e.index, a.index);
        EXPECT_EQ(e.kind, a.kind);
        EXPECT_EQ(e.source, a.source);
        EXPECT_EQ(e.key, a.key);
        EXPECT_EQ(e.flags, a.flags);
        EXPECT_EQ(e.warnings, a.warnings);
        EXPECT_EQ(e.envelope, a.envelope);
        EXPECT_EQ(e.metadata, a.metadata);
        EXPECT_EQ(e.raw, a.raw);
        EXPECT_EQ(e.error, a.error);
    }
}

}  // namespace tarnwick::testing_support
