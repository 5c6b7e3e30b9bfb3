// The benchmarks' corpus: every file of the Maildir tree that
// TARNWICK_BENCH_MAILDIR names (bench/gen_mail.py OUT 100 --maildir DIR), read
// whole, in path order so that every run sees the same sequence.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct BenchFile {
    std::filesystem::path path;
    std::string bytes;
};

// Empty when the variable is unset or names no directory.
inline std::vector<BenchFile> load_bench_maildir() {
    std::vector<BenchFile> corpus;
    const char* root = std::getenv("TARNWICK_BENCH_MAILDIR");
    if (root == nullptr || !std::filesystem::is_directory(root)) return corpus;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    corpus.reserve(files.size());
    for (auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        corpus.push_back({std::move(file), bytes.str()});
    }
    return corpus;
}
