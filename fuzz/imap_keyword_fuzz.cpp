// The keyword reader against a plain model: the first occurrence with A-Z
// folded, blanks skipped, then a quoted string (backslash escapes, to the
// closing quote or the end) or a bare token up to LF, CR, space or ")".
// Byte 0 gives the keyword's length (0 to 15), the keyword follows, then the
// text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/remote.h"

namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string model_value(std::string_view text, std::string_view keyword) {
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + keyword.size() <= text.size() && at == std::string_view::npos; ++i) {
        bool same = true;
        for (std::size_t k = 0; k < keyword.size() && same; ++k) same = fold(text[i + k]) == fold(keyword[k]);
        if (same) at = i;
    }
    if (at == std::string_view::npos) return {};
    std::size_t i = at + keyword.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
        bool escaped = false;
        for (++i; i < text.size(); ++i) {
            if (escaped) {
                value += text[i];
                escaped = false;
            } else if (text[i] == '\\') {
                escaped = true;
            } else if (text[i] == '"') {
                break;
            } else {
                value += text[i];
            }
        }
        return value;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == ')') break;
        value += c;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t length = std::min<std::size_t>(data[0] & 15, size - 1);
    const std::string keyword(reinterpret_cast<const char*>(data) + 1, length);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);
    const std::string value = tarnwick::find_keyword_value(text, keyword);
    require(value.size() <= text.size());
    require(value == model_value(text, keyword));
    return 0;
}
