// Byte-string text helpers. Every byte class here is a fixed table so the
// results never depend on the machine's locale, and bytes from 0x80 up pass
// through untouched.
#include <cstddef>

#include "util/util.h"

namespace tarnwick {
namespace {

inline unsigned char fold(char c) { return ascii_lower_byte(static_cast<unsigned char>(c)); }

}  // namespace

std::string_view source_kind_name(SourceKind kind) {
    const auto value = static_cast<std::size_t>(kind);
    return value < kSourceKindNames.size() ? kSourceKindNames[value] : std::string_view("unknown");
}

std::string_view trim_view(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_whitespace_byte(text[begin])) ++begin;
    while (end > begin && is_whitespace_byte(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string trim_whitespace(std::string_view text) { return std::string(trim_view(text)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(fold(text[i]));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return iequals(text.substr(0, prefix.size()), prefix);
}

std::string unquote(std::string_view text) {
    const std::string_view t = trim_view(text);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
    const std::string_view inner = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(inner.size());
    bool escaped = false;
    for (char c : inner) {
        if (escaped) {
            out.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else {
            out.push_back(c);
        }
    }
    // An unpaired trailing backslash is kept rather than silently lost.
    if (escaped) out.push_back('\\');
    return out;
}

}  // namespace tarnwick
