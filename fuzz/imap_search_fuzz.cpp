// Arbitrary server text through the SEARCH line reader the listing uses,
// checked against a plain model: per line (cut at LF, one CR dropped), the
// first marker found with A-Z folded, then the space-separated numbers right
// after it up to the first word that is not all digits, each a UID when it
// is neither 0 nor too large for 32 bits. Byte 0 picks the marker.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remote/detail/imap_search.h"

namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t model_ifind(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k) same = fold(text[i + k]) == fold(needle[k]);
        if (same) return i;
    }
    return std::string_view::npos;
}

// Decimal digits to 64 bits, refusing what overflows.
bool model_number(std::string_view digits, std::uint64_t& value) {
    value = 0;
    for (const char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

void model_line(std::string_view line, std::string_view marker, std::vector<std::uint32_t>& uids) {
    const std::size_t at = model_ifind(line, marker);
    if (at == std::string_view::npos) return;
    std::size_t i = at + marker.size();
    for (;;) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size()) break;
        std::size_t j = i;
        bool digits = true;
        while (j < line.size() && line[j] != ' ') digits = digits && line[j] >= '0' && line[j] <= '9', ++j;
        if (!digits) break;
        std::uint64_t v = 0;
        if (model_number(line.substr(i, j - i), v) && v != 0 && v <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(v));
        i = j;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kMarkers[4] = {"* search", "search", "", "s"};
    const std::string_view marker = kMarkers[data[0] & 3];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::uint32_t> uids;
    std::vector<std::uint32_t> model;
    std::size_t start = 0;
    for (bool more = true; more;) {
        std::size_t end = text.find('\n', start);
        more = end != std::string::npos;
        if (!more) end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        tarnwick::remote_detail::append_search_uids(line, marker, uids);
        model_line(line, marker, model);
        require(uids == model);
    }
    require(std::find(uids.begin(), uids.end(), 0u) == uids.end());
    return 0;
}
