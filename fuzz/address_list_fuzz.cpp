// The From reader against a second, plain reading of the same RFC 5322
// productions: a recursive descent that returns the position after each
// production, with none of the reader's bookkeeping. On a value both read as
// an address list they must give the same domains; on any other value the
// author domains must hold every domain an at sign names, and a DMARC pass
// for such a value means that every one of them is a host name that passes.
// The shown value of an address field must read as the same addresses, hold
// nothing that decodes again and no control byte a word decoded to, and add
// nothing but quotes and escapes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/detail/dmarc.h"
#include "auth/detail/idna.h"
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

// One word of a display name: its text (a quoted string's without its
// quotes and quoted pairs), where it stands, and whether it is an atom.
struct Word {
    std::string text;
    std::size_t begin = 0, end = 0;
    bool atom = false;
};

// `word` one whole RFC 2047 encoded word that decodes: its text.
bool decode_word(std::string_view word, std::string& out) {
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return false;
    const std::size_t q1 = word.find('?', 2);
    const std::size_t q2 = q1 == std::string_view::npos ? q1 : word.find('?', q1 + 1);
    if (q2 == std::string_view::npos || q2 + 2 > word.size() - 1) return false;
    if (word.find("?=", q2 + 1) != word.size() - 2) return false;
    return tarnwick::decode_encoded_word(word.substr(2, q1 - 2), word.substr(q1 + 1, q2 - q1 - 1),
                                         word.substr(q2 + 1, word.size() - q2 - 3), out);
}

// A display name as a reader takes it: its words joined by one blank, each
// encoded word decoded, and encoded words with only blanks between them
// joined without one (RFC 2047 section 6.2). A control byte but TAB that a
// word decodes to is shown as U+FFFD.
std::string display_name(std::string_view s, const std::vector<Word>& words) {
    std::string name;
    bool previous_encoded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string decoded;
        const bool encoded = words[i].atom && decode_word(words[i].text, decoded);
        std::string shown;
        for (const char c : decoded) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                shown += "\xEF\xBF\xBD";
            } else {
                shown += c;
            }
        }
        decoded = shown;
        const std::string_view gap =
            i == 0 ? std::string_view() : s.substr(words[i - 1].end, words[i].begin - words[i - 1].end);
        const bool blanks = gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (i > 0 && !(encoded && previous_encoded && blanks)) name += ' ';
        name += encoded ? decoded : words[i].text;
        previous_encoded = encoded;
    }
    return name;
}

struct Plain {
    std::string_view s;
    std::vector<std::string> domains;
    std::vector<std::string> names;  // of each addr-spec's mailbox, in step with `domains`
    std::string pending_name;
    unsigned depth = 0;

    void drop(std::size_t kept) {
        domains.resize(kept);
        names.resize(kept);
    }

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
    Pos atom(std::size_t i, std::string* text, Word* word = nullptr) {
        i = cfws(i);
        const std::size_t begin = i;
        while (i < s.size() && atext(at(i))) ++i;
        if (i == begin) return std::nullopt;
        if (text) text->assign(s.substr(begin, i - begin));
        if (word) *word = Word{std::string(s.substr(begin, i - begin)), begin, i, true};
        return cfws(i);
    }
    Pos quoted(std::size_t i, Word* word = nullptr) {
        i = cfws(i);
        if (!is(i, '"')) return std::nullopt;
        const std::size_t begin = i;
        std::string text;
        ++i;
        for (;;) {
            const std::size_t blank = i;
            i = fws(i);
            for (std::size_t k = blank; k < i; ++k) {
                if (s[k] != '\r' && s[k] != '\n') text += s[k];
            }
            if (is(i, '"')) {
                if (word) *word = Word{text, begin, i + 1, false};
                return cfws(i + 1);
            }
            if (is(i, '\\') && i + 1 < s.size()) {
                text += s[i + 1];
                i += 2;
            } else if (i < s.size() && qtext(at(i))) {
                text += s[i];
                ++i;
            } else {
                return std::nullopt;
            }
        }
    }
    Pos word(std::size_t i, Word* w = nullptr) {
        if (Pos a = atom(i, nullptr, w)) return a;
        return quoted(i, w);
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
        if (end) {
            domains.push_back(text);
            names.push_back(pending_name);
        }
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
            drop(kept);
            return std::nullopt;
        }
        return cfws(*spec + 1);
    }
    Pos phrase(std::size_t i, std::vector<Word>* words = nullptr) {
        Word w0;
        Pos p = word(i, &w0);
        if (!p) return std::nullopt;
        if (words) words->push_back(w0);
        for (;;) {
            if (const Pos w = word(*p, &w0)) {
                if (words) words->push_back(w0);
                p = w;
            } else if (is(*p, '.')) {
                if (words) words->push_back(Word{".", *p, *p + 1, false});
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
        pending_name.clear();
        if (const Pos a = addr_spec(i)) return a;
        drop(kept);
        std::vector<Word> words;
        const Pos name = phrase(i, &words);
        pending_name = name ? display_name(s, words) : std::string();
        const Pos a = angle(name ? *name : i);
        pending_name.clear();
        if (a) return a;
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
            drop(kept);
            return std::nullopt;
        }
        return cfws(p + 1);
    }
    Pos address(std::size_t i) {
        const std::size_t kept = domains.size();
        if (const Pos m = mailbox(i)) return m;
        drop(kept);
        const Pos g = group(i);
        if (!g) drop(kept);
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

// The domain each at sign names, read plainly; an at sign that names none
// a reader can read still stands for one, which never passes.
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
        if (domain.empty()) {
            // No readable domain: the text up to the next blank or at sign
            // stands for it, which is no host name.
            std::size_t k = at + 1;
            while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n')) ++k;
            while (k < s.size() && s[k] != ' ' && s[k] != '\t' && s[k] != '\r' && s[k] != '\n' && s[k] != '@') {
                domain.push_back(s[k++]);
            }
            require(domain.empty() || !tarnwick::is_dns_name(tarnwick::ascii_lower(domain)));
        }
        domain = tarnwick::ascii_lower(domain);
        if (domain.size() > 1 && domain.back() == '.') domain.pop_back();
        out.push_back(domain);
    }
    return out;
}

// Whether the evaluation below may pass a domain: a host name at or under
// the one signing domain, after the IDNA mapping.
bool passes(const std::string& domain) {
    const tarnwick::IdnaName idna = tarnwick::to_a_labels(domain);
    if (idna.status != tarnwick::IdnaStatus::ascii && idna.status != tarnwick::IdnaStatus::converted) return false;
    const std::string& name = idna.status == tarnwick::IdnaStatus::ascii ? domain : idna.name;
    if (!tarnwick::is_dns_name(name)) return false;
    const std::string_view signer = "attacker.example";
    return name == signer || (name.size() > signer.size() && name.compare(name.size() - signer.size(), signer.size(),
                                                                          signer) == 0 &&
                              name[name.size() - signer.size() - 1] == '.');
}

// The DMARC verdict of a message whose one From field is `value`, signed
// by attacker.example alone; bank.example's policy is reject.
std::string dmarc_verdict(std::string_view value) {
    using namespace tarnwick;
    ParsedMessage message;
    message.raw = "From: " + std::string(value) + "\r\n\r\n";
    message.headers = header_section_fields(message.raw, "From");
    AuthAnalysisOptions options;
    options.native_dns = false;
    DnsTxtResolver resolver(options);
    resolver.txt_map["_dmarc.bank.example"].push_back("v=DMARC1; p=reject");
    resolver.txt_map["_dmarc.attacker.example"].push_back("v=DMARC1; p=none");
    AuthenticationReport report;
    DkimSignatureResult signature;
    signature.result = "pass";
    signature.domain = "attacker.example";
    report.dkim.push_back(signature);
    evaluate_dmarc_policy(message, resolver, report);
    return report.dmarc.result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Plain plain{input, {}, {}, {}, 0};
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
        const std::vector<std::string> named = at_sign_domains(input);
        for (const std::string& domain : named) {
            require(std::find(authors.domains.begin(), authors.domains.end(), domain) != authors.domains.end());
        }
        // One field of one line: a break in the value would make another.
        if (input.find_first_of("\r\n") == std::string_view::npos && dmarc_verdict(input) == "pass") {
            require(std::all_of(named.begin(), named.end(), passes));
        }
    }

    const std::string shown = shown_address_value(input);
    const AddressListReading again = read_address_list(shown);
    require(again.valid == reading.valid);
    require(again.addresses == reading.addresses);
    if (reading.valid && plain_valid) {
        Plain shown_plain{shown, {}, {}, {}, 0};
        require(shown_plain.address_list());
        require(shown_plain.names == plain.names);
    }
    // A decoded word adds no control byte but TAB: each stands as U+FFFD.
    for (int c = 0; c < 0x20; ++c) {
        if (c == '\t') continue;
        require(std::count(shown.begin(), shown.end(), static_cast<char>(c)) <=
                std::count(input.begin(), input.end(), static_cast<char>(c)));
    }
    // Decoded text is never read as an encoded word again.
    require(shown_address_value(shown) == shown);
    const auto added = static_cast<std::size_t>(
        std::count_if(shown.begin(), shown.end(), [](char c) { return c == '"' || c == '\\'; }));
    require(shown.size() - std::min(added, shown.size()) <= input.size());
    return 0;
}
