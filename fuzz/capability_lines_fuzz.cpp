// Server text through the capability reader of each protocol, against a
// plain model of the line rules; the words are unique, non-empty and free of
// blanks, and the mechanisms are those the model finds behind "auth=".
// Byte 0 picks the protocol and whether the list starts with a word in it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"

namespace {

// Holds read_capability_lines to a slow model and aborts on the first difference, printing the
// source line of the failed check. The harness cuts the text at LF, and model_line reduces each
// line to words that it adds to one growing list, so duplicates are judged across lines and
// against the seeded word. Once both lists agree, the reader's own list is tested for its rules
// and then serves as input for the check of authentication_mechanisms.
[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

using tarnwick::SourceKind;
using Words = std::vector<std::string>;

// strchr also finds the terminator of its string, so without the first test a NUL byte would count
// as blank; here it belongs to a word.
bool blank(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

// The match is by exact case, so "STLS" and "stls" both stay, in order of arrival.
void add(Words& list, const std::string& word) {
    if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
}

std::string_view trim(std::string_view s) {
    auto t = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && t(s.front())) s.remove_prefix(1);
    while (!s.empty() && t(s.back())) s.remove_suffix(1);
    return s;
}

void model_line(SourceKind protocol, std::string_view line, Words& out) {
    std::string_view t = trim(line);
    // The text is not trimmed again after this, so "S:  250 x" keeps a leading blank and fails the
    // digit test below.
    if (t.substr(0, 3) == "S: ") t.remove_prefix(3);
    if (t.empty() || t.substr(0, 2) == "# ") return;
    std::string_view rest = t;
    if (protocol == SourceKind::imap) {
        // Folding keeps the length, so an offset found in l also fits t; 12 and 13 are the lengths
        // of the two lowered prefixes.
        const std::string l = lower(t);
        const std::size_t code = l.find("[capability ");
        if (code != std::string::npos) {
            rest = t.substr(code + 12);
            rest = rest.substr(0, rest.find(']'));
        } else if (l.rfind("* capability ", 0) == 0) {
            rest = t.substr(13);
        } else {
            return;
        }
    } else if (protocol == SourceKind::pop3) {
        if (t[0] == '+' || t[0] == '-' || t == ".") return;
    } else {
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (t.size() < 4 || !digit(t[0]) || !digit(t[1]) || !digit(t[2]) || (t[3] != ' ' && t[3] != '-')) return;
        rest = t.substr(4);
    }
    Words words;
    std::string word;
    for (const char c : rest) {
        if (!blank(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    if (words.empty()) return;
    const std::string first = lower(words[0]);
    if ((protocol == SourceKind::smtp && first == "auth") || (protocol == SourceKind::pop3 && first == "sasl")) {
        add(out, words[0]);
        // A reply "250-AUTH PLAIN" thus adds "AUTH" and "AUTH=PLAIN"; "ok" and "completed" are not
        // filtered on this path.
        for (std::size_t i = 1; i < words.size(); ++i) add(out, "AUTH=" + words[i]);
        return;
    }
    for (const std::string& w : words) {
        const std::string l = lower(w);
        if (l != "ok" && l != "completed") add(out, w);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr SourceKind kProtocols[4] = {SourceKind::imap, SourceKind::pop3, SourceKind::smtp, SourceKind::mbox};
    const SourceKind protocol = kProtocols[data[0] & 3];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    Words got;
    Words expected;
    if ((data[0] & 4) != 0) {
        got.push_back("IMAP4rev1");
        expected.push_back("IMAP4rev1");
    }
    tarnwick::read_capability_lines(protocol, text, got);
    // For mbox the expected list stays as seeded, so the reader must add nothing.
    if (protocol != SourceKind::mbox) {
        std::size_t start = 0;
        for (bool more = true; more;) {
            const std::size_t lf = text.find('\n', start);
            more = lf != std::string_view::npos;
            std::string_view line = text.substr(start, more ? lf - start : std::string_view::npos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            model_line(protocol, line, expected);
            // On the last pass lf is npos and this wraps to 0, which is not used because more is
            // already false.
            start = lf + 1;
        }
    }
    require(got == expected);
    for (std::size_t i = 0; i < got.size(); ++i) {
        require(!got[i].empty());
        for (const char c : got[i]) require(!blank(c));
        require(std::find(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(i), got[i]) ==
                got.begin() + static_cast<std::ptrdiff_t>(i));
    }

    Words mechanisms;
    for (const std::string& c : got) {
        const std::size_t at = lower(c).find("auth=");
        // A bare "AUTH=" has nothing behind the five characters and names no mechanism.
        if (at != std::string::npos && at + 5 < c.size()) add(mechanisms, c.substr(at + 5));
    }
    require(tarnwick::authentication_mechanisms(got) == mechanisms);
    return 0;
}
