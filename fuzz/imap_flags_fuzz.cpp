// The FLAGS reader against a plain model: the first "flags (" with A-Z
// folded, the text up to the next ")", its words at the six blank bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"

namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

// strchr also matches the terminator of its own string when asked for a NUL, so without the first
// test a NUL byte in the input would count as a blank and split a word.
bool blank(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

std::vector<std::string> model_flags(std::string_view text) {
    constexpr std::string_view needle = "flags (";
    std::vector<std::string> flags;
    std::size_t at = std::string_view::npos;
    // Adding the needle's size on the left keeps the unsigned arithmetic from wrapping when the
    // text is shorter than the needle. The loop ends at the first match, because `at` is then set.
    for (std::size_t i = 0; i + needle.size() <= text.size() && at == std::string_view::npos; ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k) {
            const char c = text[i + k];
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == needle[k];
        }
        if (same) at = i;
    }
    if (at == std::string_view::npos) return flags;
    std::string word;
    for (std::size_t i = at + needle.size(); i < text.size(); ++i) {
        if (text[i] == ')') {
            // The last word may touch the parenthesis: for "FLAGS (a b)" the blank pushes "a" and
            // this line pushes "b". "FLAGS ()" gives an empty list, the same result as no match.
            if (!word.empty()) flags.push_back(word);
            return flags;
        }
        if (blank(text[i])) {
            if (!word.empty()) flags.push_back(word);
            word.clear();
        } else {
            word += text[i];
        }
    }
    return {};  // no closing parenthesis: no list
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> flags = tarnwick::parse_imap_flags(text);
    for (const std::string& flag : flags) {
        // These properties are checked before the comparison, so they hold the reader to account
        // independently of the model.
        require(!flag.empty() && flag.find(')') == std::string::npos);
        for (const char c : flag) require(!blank(c));
    }
    require(flags == model_flags(text));
    return 0;
}
