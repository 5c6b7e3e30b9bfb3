// The From reader against a second, plain reading of the same RFC 5322
// productions: a recursive descent that returns the position after each
// production, with none of the reader's bookkeeping. On a value both read as
// an address list they must give the same domains; on any other value the
// author domains must hold every domain an at sign names. The shown value of
// an address field must read as the same addresses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/detail/dmarc.h"
#include "message/message.h"

namespace {

using Pos = std::optional<std::size_t>;

void require(bool condition) {
    if (!condition) std::abort();
}

bool atext(unsigned char c) {
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool obs_ctl(unsigned char c) { return (c >= 1 && c <= 8) || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127; }
bool ctext(unsigned char c) {
    return (c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126) || obs_ctl(c) || c >= 0x80;
}
bool qtext(unsigned char c) {
    return c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126) || obs_ctl(c) || c >= 0x80;
}
bool dtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126) || obs_ctl(c) || c >= 0x80; }

struct Plain {
    std::string_view s;
    std::vector<std::string> domains;
    unsigned depth = 0;

    unsigned char at(std::size_t i) const { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
    bool is(std::size_t i, char c) const { return i < s.size() && s[i] == c; }

    std::size_t fws(std::size_t i) const {
        for (;;) {
            while (is(i, ' ') || is(i, '\t')) ++i;
            if (is(i, '\r') && is(i + 1, '\n') && (is(i + 2, ' ') || is(i + 2, '\t'))) {
                i += 2;
                continue;
            }
            return i;
        }
    }
    Pos comment(std::size_t i) {
        if (!is(i, '(') || ++depth > 200) return std::nullopt;
        ++i;
        for (;;) {
            i = fws(i);
            if (i >= s.size()) break;
            if (is(i, ')')) {
                --depth;
                return i + 1;
            }
            if (is(i, '(')) {
                const Pos inner = comment(i);
                if (!inner) break;
                i = *inner;
            } else if (is(i, '\\') && i + 1 < s.size()) {
                i += 2;
            } else if (ctext(at(i))) {
                ++i;
            } else {
                break;
            }
        }
        --depth;
        return std::nullopt;
    }
    std::size_t cfws(std::size_t i) {
        for (;;) {
            i = fws(i);
            const Pos after = comment(i);
            if (!after) return i;
            i = *after;
        }
    }
    // The atext run and the position after the trailing CFWS.
    Pos atom(std::size_t i, std::string* text) {
        i = cfws(i);
        const std::size_t begin = i;
        while (i < s.size() && atext(at(i))) ++i;
        if (i == begin) return std::nullopt;
        if (text) text->assign(s.substr(begin, i - begin));
        return cfws(i);
    }
    Pos quoted(std::size_t i) {
        i = cfws(i);
        if (!is(i, '"')) return std::nullopt;
        ++i;
        for (;;) {
            i = fws(i);
            if (is(i, '"')) return cfws(i + 1);
            if (is(i, '\\') && i + 1 < s.size()) {
                i += 2;
            } else if (i < s.size() && qtext(at(i))) {
                ++i;
            } else {
                return std::nullopt;
            }
        }
    }
    Pos word(std::size_t i) {
        if (Pos a = atom(i, nullptr)) return a;
        return quoted(i);
    }
    Pos local_part(std::size_t i) {
        Pos p = word(i);
        while (p && is(*p, '.')) {
            const Pos next = word(*p + 1);
            if (!next) break;
            p = next;
        }
        return p;
    }
    Pos domain(std::size_t i, std::string& text) {
        const std::size_t j = cfws(i);
        if (is(j, '[')) {
            std::size_t k = j + 1;
            for (;;) {
                k = fws(k);
                if (is(k, ']')) {
                    text.assign(s.substr(j, k + 1 - j));
                    return cfws(k + 1);
                }
                if (is(k, '\\') && k + 1 < s.size()) {
                    k += 2;
                } else if (k < s.size() && dtext(at(k))) {
                    ++k;
                } else {
                    return std::nullopt;
                }
            }
        }
        std::string label;
        Pos p = atom(i, &label);
        if (!p) return std::nullopt;
        text = label;
        while (is(*p, '.')) {
            const Pos next = atom(*p + 1, &label);
            if (!next) break;
            text += "." + label;
            p = next;
        }
        return p;
    }
    Pos addr_spec(std::size_t i) {
        const Pos local = local_part(i);
        if (!local || !is(*local, '@')) return std::nullopt;
        std::string text;
        const Pos end = domain(*local + 1, text);
        if (end) domains.push_back(text);
        return end;
    }
    Pos route(std::size_t i) {
        for (;;) {
            const std::size_t j = cfws(i);
            if (is(j, ',')) {
                i = j + 1;
            } else {
                i = j;
                break;
            }
        }
        std::string ignored;
        if (!is(i, '@')) return std::nullopt;
        Pos p = domain(i + 1, ignored);
        if (!p) return std::nullopt;
        while (is(*p, ',')) {
            const std::size_t j = cfws(*p + 1);
            if (is(j, '@')) {
                if (const Pos d = domain(j + 1, ignored)) {
                    p = d;
                    continue;
                }
            }
            p = j;
        }
        if (!is(*p, ':')) return std::nullopt;
        return *p + 1;
    }
    Pos angle(std::size_t i) {
        i = cfws(i);
        if (!is(i, '<')) return std::nullopt;
        ++i;
        if (const Pos r = route(i)) i = *r;
        const std::size_t kept = domains.size();
        const Pos spec = addr_spec(i);
        if (!spec || !is(*spec, '>')) {
            domains.resize(kept);
            return std::nullopt;
        }
        return cfws(*spec + 1);
    }
    Pos phrase(std::size_t i) {
        Pos p = word(i);
        if (!p) return std::nullopt;
        for (;;) {
            if (const Pos w = word(*p)) {
                p = w;
            } else if (is(*p, '.')) {
                p = *p + 1;
            } else {
                const std::size_t c = cfws(*p);
                if (c == *p) return p;
                p = c;
            }
        }
    }
    Pos mailbox(std::size_t i) {
        const std::size_t kept = domains.size();
        if (const Pos a = addr_spec(i)) return a;
        domains.resize(kept);
        const Pos name = phrase(i);
        if (const Pos a = angle(name ? *name : i)) return a;
        if (name) return std::nullopt;
        return angle(i);
    }
    Pos group(std::size_t i) {
        const std::size_t kept = domains.size();
        const Pos name = phrase(i);
        if (!name || !is(*name, ':')) return std::nullopt;
        std::size_t p = *name + 1;
        for (;;) {
            const Pos m = mailbox(p);
            p = m ? *m : cfws(p);
            if (!is(p, ',')) break;
            ++p;
        }
        if (!is(p, ';')) {
            domains.resize(kept);
            return std::nullopt;
        }
        return cfws(p + 1);
    }
    Pos address(std::size_t i) {
        const std::size_t kept = domains.size();
        if (const Pos m = mailbox(i)) return m;
        domains.resize(kept);
        const Pos g = group(i);
        if (!g) domains.resize(kept);
        return g;
    }
    bool address_list() {
        std::size_t p = 0;
        std::size_t count = 0;
        for (;;) {
            if (const Pos a = address(p)) {
                p = *a;
                ++count;
            } else {
                p = cfws(p);
            }
            if (!is(p, ',')) break;
            ++p;
        }
        return count > 0 && p == s.size() && depth == 0;
    }
};

// The domain each at sign names, read plainly.
std::vector<std::string> at_sign_domains(std::string_view s) {
    const std::string_view stop(" \t\r\n()<>[]:;@\\,\"");
    const auto skip = [&](std::size_t i) {
        for (;;) {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
            if (i >= s.size() || s[i] != '(') return i;
            std::size_t level = 0;
            for (; i < s.size(); ++i) {
                if (s[i] == '\\') {
                    ++i;
                } else if (s[i] == '(') {
                    ++level;
                } else if (s[i] == ')' && --level == 0) {
                    break;
                }
            }
            if (i >= s.size()) return s.size();
            ++i;
        }
    };
    std::vector<std::string> out;
    for (std::size_t at = 0; at < s.size(); ++at) {
        if (s[at] != '@') continue;
        std::size_t i = skip(at + 1);
        std::string domain;
        if (i < s.size() && s[i] == '[') {
            std::size_t k = i + 1;
            while (k < s.size() && s[k] != '[' && s[k] != ']') ++k;
            domain.assign(s.substr(i, k < s.size() ? k + 1 - i : std::string_view::npos));
        } else {
            for (;;) {
                while (i < s.size() && stop.find(s[i]) == std::string_view::npos) domain.push_back(s[i++]);
                const std::size_t next = skip(i);
                if (domain.empty() || next >= s.size()) break;
                if (s[next] == '.' || (domain.back() == '.' && stop.find(s[next]) == std::string_view::npos)) {
                    i = next;
                    continue;
                }
                break;
            }
        }
        if (domain.empty()) continue;
        domain = tarnwick::ascii_lower(domain);
        if (domain.size() > 1 && domain.back() == '.') domain.pop_back();
        out.push_back(domain);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Plain plain{input, {}, 0};
    const bool plain_valid = plain.address_list();
    const AddressListReading reading = read_address_list(input);
    const FromMailboxes authors = read_from_mailboxes(input);
    require(authors.valid == reading.valid);
    if (plain.depth == 0) require(reading.valid == plain_valid);  // the plain reading gives up on deep nesting
    if (reading.valid && plain_valid) {
        std::vector<std::string> expected;
        for (const std::string& domain : plain.domains) expected.push_back(ascii_lower(domain));
        require(authors.domains == expected);
    } else if (!reading.valid) {
        require(reading.stopped_at <= input.size());
        for (const std::string& domain : at_sign_domains(input)) {
            require(std::find(authors.domains.begin(), authors.domains.end(), domain) != authors.domains.end());
        }
    }

    const std::string shown = shown_address_value(input);
    const AddressListReading again = read_address_list(shown);
    require(again.valid == reading.valid);
    require(again.addresses == reading.addresses);
    return 0;
}
