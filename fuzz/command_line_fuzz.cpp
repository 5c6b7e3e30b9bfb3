// Arbitrary argument vectors (the input split at NUL bytes, after the program
// name) through the command-line parser. A refusal must be a runtime_error
// carrying the user's message; anything else escaping is a fault.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"tarnwick"};
    std::string current;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() < 64 && (!current.empty() || size == 0)) words.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    try {
        (void)tarnwick::parse_command_line(static_cast<int>(words.size()), argv.data());
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).empty()) std::abort();
    }
    return 0;
}
