// Private to the command-line room: what an option row's effect works on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace tarnwick {

struct OptionContext {
    CliOptions& options;
    std::string_view spelling;  // as typed
    std::string_view value;     // the consumed value; empty for flags
    bool& input_given;          // an input operand (positional or --input) was seen
    // The value's own bytes in the process's arguments, when the parser may
    // overwrite them (a secret is wiped there once copied); else null.
    char* writable_value = nullptr;

    std::uint64_t u64() const { return parse_u64_option(value, spelling); }
    std::int32_t s32() const { return parse_int_option(value, spelling); }
    std::string text() const { return std::string(value); }
    std::filesystem::path path() const { return path_from_utf8(value); }
};

}  // namespace tarnwick
