// File names taken from messages. The result is one element that cannot
// leave the directory it is joined to, is valid UTF-8 without control
// characters (so a printed path cannot drive the terminal), and is also a
// legal, non-device name on Windows, so saved names stay portable.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "output/output.h"
#include "util/util.h"

namespace tarnwick {

namespace {

constexpr std::size_t kNameLimit = 180;
constexpr std::size_t kExtensionLimit = 31;
constexpr char kReplacement = '_';

// Single bytes replaced by "_": the C0 controls, DEL, and what Windows
// forbids in a name. Bytes from 0x80 up are judged as UTF-8 sequences.
constexpr std::array<bool, 256> make_forbidden_table() {
    std::array<bool, 256> table{};
    for (int b = 0x00; b <= 0x1F; ++b) table[b] = true;
    for (unsigned char b : std::string_view("\"*/:<>?\\|\x7f")) table[b] = true;
    return table;
}
constexpr std::array<bool, 256> kForbidden = make_forbidden_table();

// Forbidden bytes, each byte that is not part of well-formed UTF-8, each C1
// control (U+0080 to U+009F, encoded C2 80 to C2 9F), and each character that
// reorders or breaks displayed text (a name ending in U+202E "gnp.exe" shows
// as "exe.png") become one "_".
std::string replace_unsafe(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80) {
            out += kForbidden[byte] ? kReplacement : static_cast<char>(byte);
            ++i;
            continue;
        }
        const auto* at = reinterpret_cast<const unsigned char*>(name.data()) + i;
        const std::size_t length = utf8_sequence_length(at, at + (name.size() - i));
        if (length == 0) {
            out += kReplacement;
            ++i;
        } else if ((byte == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F) ||
                   (byte == 0xE2 && is_display_control(static_cast<unsigned char>(name[i + 1]),
                                                       static_cast<unsigned char>(name[i + 2])))) {
            out += kReplacement;
            i += length;
        } else {
            out.append(name.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string_view trim_trailing_spaces_and_dots(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
    return text;
}

// The extension of a single name as the standard library sees it: from the
// last dot on, unless that dot is the first byte or the name is "." or "..".
std::size_t extension_start(std::string_view name) {
    if (name == "." || name == "..") return name.size();
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name.size();
    return dot;
}

bool is_reserved_stem(std::string_view stem_bytes) {
    std::string stem = ascii_lower(stem_bytes);
    static constexpr std::string_view kThree[] = {"con", "prn", "aux", "nul"};
    if (stem.size() == 3) {
        for (std::string_view reserved : kThree) {
            if (stem == reserved) return true;
        }
        return false;
    }
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
        return stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

}  // namespace

std::string truncate_utf8(std::string_view text, std::uint64_t limit) {
    if (limit >= text.size()) return std::string(text);
    if (limit == 0) return std::string();
    std::size_t n = static_cast<std::size_t>(limit);
    std::size_t lead = n - 1;
    int continuation = 0;
    while ((static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && continuation < 3) {
        if (lead == 0) return std::string();
        --lead;
        ++continuation;
    }
    unsigned char byte = static_cast<unsigned char>(text[lead]);
    std::size_t length = 0;
    if (byte < 0x80) {
        length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
        length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
    }
    // A lead byte of no known form goes together with what follows it.
    std::size_t cut = (length != 0 && lead + length <= n) ? lead + length : lead;
    return std::string(text.substr(0, cut));
}

std::string safe_output_file_name(std::string_view suggested, std::string_view fallback) {
    std::size_t separator = suggested.find_last_of("/\\");
    std::string_view base = separator == std::string_view::npos ? suggested : suggested.substr(separator + 1);
    if (base.empty() || base == "..") base = fallback;

    std::string replaced = replace_unsafe(base);
    std::string name(trim_trailing_spaces_and_dots(replaced));
    if (name.empty()) name = std::string(fallback);

    if (name.size() > kNameLimit) {
        std::size_t ext = extension_start(name);
        std::string_view extension = std::string_view(name).substr(ext);
        if (!extension.empty() && extension.size() <= kExtensionLimit) {
            std::string stem = truncate_utf8(std::string_view(name).substr(0, ext), kNameLimit - extension.size());
            std::string_view kept = trim_trailing_spaces_and_dots(stem);
            name = (kept.empty() ? std::string(fallback) : std::string(kept)) + std::string(extension);
        } else {
            std::string cut = truncate_utf8(name, kNameLimit);
            std::string_view kept = trim_trailing_spaces_and_dots(cut);
            name = kept.empty() ? std::string(fallback) : std::string(kept);
        }
    }

    // Judged on the final name: cutting can bring a device stem to the front
    // ("CON.x<long tail>" cut back to "CON.x..."), and once prefixed the
    // stem starts with "_", so a second cut cannot make it a device again.
    if (is_reserved_stem(std::string_view(name).substr(0, extension_start(name)))) {
        name.insert(name.begin(), kReplacement);
        if (name.size() > kNameLimit) {
            std::string cut = truncate_utf8(name, kNameLimit);
            name = std::string(trim_trailing_spaces_and_dots(cut));
        }
    }
    return name;
}

}  // namespace tarnwick
