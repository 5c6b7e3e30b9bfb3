// Masking of the run's secrets in what a server sent back. A server may echo
// a command (some do in their error and alert lines), and the client put
// each secret on the wire in more than one form: as it is (an atom, or the
// bytes of a literal), as an IMAP quoted string with its escapes, and inside
// the base64 of a SASL message (PLAIN, LOGIN, XOAUTH2, OAUTHBEARER). A server
// may also change the letter case of what it echoes, break a long word in
// two, or set it in any punctuation. The rule is that no part of the text
// decodes to a secret by one of those forms, so each is looked for by the
// bytes alone, without letter case: the secret as it is anywhere; the
// content a quoted string would have from any byte on, whichever `"` opened
// it; and the base64 letters of every run of them, wherever the run starts
// or stops and across the blanks of a split.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/base64.h"
#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"
#include "util/util.h"

namespace tarnwick::remote_detail {

namespace {

// What stands in the captured texts where a secret was echoed by the server.
constexpr std::string_view kMask = "********";

// Base64 text of a secret shorter than this is too common to be told from
// other words; such a secret is still found in the decoded bytes.
constexpr std::size_t kShortestBase64Form = 4;

char fold(char c) { return static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(c))); }

void fold_in_place(std::string& text) {
    for (char& c : text) c = fold(c);
}

// What is looked for, with the border of each of its prefixes (the longest
// proper prefix that is also its suffix), made once for every search: a
// search then takes time linear in the text, however the server chose it.
struct Pattern {
    explicit Pattern(std::string folded) : text(std::move(folded)), border(text.size(), 0) {
        for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
            while (k > 0 && text[i] != text[k]) k = border[k - 1];
            if (text[i] == text[k]) ++k;
            border[i] = k;
        }
    }
    std::string text;
    std::vector<std::size_t> border;
};

// Calls `found` with [begin, end) of every place `pattern` stands in `text`,
// overlapping ones too.
template <typename Found>
void each_match(std::string_view text, const Pattern& pattern, Found&& found) {
    const std::string& p = pattern.text;
    if (p.empty() || p.size() > text.size()) return;
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != p[k]) k = pattern.border[k - 1];
        if (text[i] == p[k]) ++k;
        if (k == p.size()) {
            found(i + 1 - k, i + 1);
            k = pattern.border[k - 1];
        }
    }
}

// The base64 letters that depend on the secret's bytes alone, for each of
// the three places the secret can start at within a 3-byte group of the
// message around it: whatever the rest of the message is, its base64 holds
// one of these.
struct Base64Form {
    Pattern letters;  // folded
    // Whether the letter before, and the one after, carries some of the
    // secret's bits along with bits of the message around it.
    bool partial_before = false;
    bool partial_after = false;
};

std::vector<Base64Form> base64_forms(std::string_view secret) {
    std::vector<Base64Form> forms;
    for (std::size_t lead = 0; lead < 3; ++lead) {
        std::string bytes(lead, '\0');
        bytes += secret;
        std::string letters;
        std::uint32_t bits = 0;
        int held = 0;
        for (char byte : bytes) {
            bits = (bits << 8) | static_cast<unsigned char>(byte);
            held += 8;
            while (held >= 6) {
                held -= 6;
                letters += kBase64Alphabet[(bits >> held) & 63];
            }
        }
        // Letter j covers bits [6j, 6j + 6); the secret's bits are
        // [8 lead, 8 (lead + size)).
        const std::size_t first = (8 * lead + 5) / 6;
        const std::size_t end = 8 * (lead + secret.size()) / 6;
        if (end > first && end - first >= kShortestBase64Form) {
            forms.push_back({Pattern(ascii_lower(std::string_view(letters).substr(first, end - first))),
                             (8 * lead) % 6 != 0, (8 * (lead + secret.size())) % 6 != 0});
        }
    }
    return forms;
}

struct Needles {
    std::vector<Pattern> plain;   // each secret, folded
    std::vector<Base64Form> base64;   // their base64 forms
    // The secrets too short to have a base64 form at every place: they are
    // looked for in the decoded bytes instead.
    std::vector<Pattern> decoded;
};

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Every place in `text` (folded) where one of `secrets` stands, as
// [begin, end).
template <typename Found>
void each_secret(std::string_view text, const std::vector<Pattern>& secrets, Found found) {
    for (const Pattern& secret : secrets) each_match(text, secret, found);
}

// A quoted string may open at any `"`, and the way its escapes pair up
// depends on where it opened only inside a run of backslashes. So two
// readings of the line cover every opening: one pairs each run from its
// first backslash, the other (`shifted`) from its second, the first then
// standing for itself. An opening a reading does not really have only makes
// it mask more. Each reading decodes the line a byte at a time, a `"` that
// is not escaped ending the content there, and marks where `secret` stands
// in what it decoded; it holds no more than the secret's length of it.
// `began` has room for the secret's length: where in the line each of the
// last decoded bytes began, by their place modulo that length.
void find_in_quoted_reading(std::string_view line, std::size_t offset, bool shifted, const Pattern& secret,
                            std::vector<std::size_t>& began, Spans& spans) {
    const std::string& p = secret.text;
    std::size_t decoded = 0;
    std::size_t k = 0;
    for (std::size_t at = 0; at < line.size();) {
        const char c = line[at];
        const bool run_start = c == '\\' && (at == 0 || line[at - 1] != '\\');
        const bool escape = c == '\\' && at + 1 < line.size() && !(shifted && run_start);
        const std::size_t begin = at;
        at += escape ? 2 : 1;
        if (c == '"') {
            k = 0;
            continue;
        }
        const char byte = fold(escape ? line[begin + 1] : c);
        began[decoded % p.size()] = begin;
        ++decoded;
        while (k > 0 && byte != p[k]) k = secret.border[k - 1];
        if (byte == p[k]) ++k;
        if (k == p.size()) {
            spans.emplace_back(offset + began[(decoded - k) % p.size()], offset + at);
            k = secret.border[k - 1];
        }
    }
}

void find_quoted(std::string_view line, std::size_t offset, const Needles& needles, Spans& spans) {
    if (line.find('"') == std::string_view::npos) return;
    std::vector<std::size_t> began;
    for (const Pattern& secret : needles.plain) {
        if (secret.text.empty()) continue;
        began.resize(secret.text.size());
        for (const bool shifted : {false, true}) find_in_quoted_reading(line, offset, shifted, secret, began, spans);
    }
}

// One run of base64 stretches with only blanks between them: their letters
// (padding left out) with the stretch each letter belongs to.
struct Base64Run {
    std::string letters;
    std::vector<std::pair<std::size_t, std::size_t>> words;  // [begin, end) in the line
    std::vector<std::size_t> first_letter;                   // of each stretch, ascending

    // The stretch that letter `at` belongs to.
    std::size_t word_of(std::size_t at) const {
        return static_cast<std::size_t>(std::upper_bound(first_letter.begin(), first_letter.end(), at) -
                                        first_letter.begin()) - 1;
    }
};

void mark_letters(const Base64Run& run, std::size_t first, std::size_t end, std::size_t offset, Spans& spans) {
    if (first >= end || first >= run.letters.size()) return;
    end = std::min(end, run.letters.size());
    spans.emplace_back(offset + run.words[run.word_of(first)].first, offset + run.words[run.word_of(end - 1)].second);
}

bool in_one_letter_case(std::string_view letters) {
    bool lower = false;
    bool upper = false;
    for (char c : letters) {
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    return !(lower && upper);
}

// Marks what of the run holds a secret; false when the run cannot be
// judged: a secret is too short for its base64 text to be told from other
// words, and the run is in one letter case, so it may be an encoding whose
// case was changed.
bool find_in_run(const Base64Run& run, std::size_t offset, const Needles& needles, Spans& spans) {
    if (run.letters.empty()) return true;
    // As base64 text, without letter case and across the words' gaps. The
    // letters beside a form carry some of the secret's bits as well.
    const std::string letters = ascii_lower(run.letters);
    for (const Base64Form& form : needles.base64) {
        each_match(letters, form.letters, [&](std::size_t at, std::size_t end) {
            const std::size_t first = form.partial_before && at > 0 ? at - 1 : at;
            mark_letters(run, first, end + (form.partial_after ? 1 : 0), offset, spans);
        });
    }
    if (needles.decoded.empty()) return true;
    // Decoding letters whose case was changed gives other bytes, among
    // which a short secret may stand by chance or not at all.
    if (run.letters.size() >= kShortestBase64Form && in_one_letter_case(run.letters)) return false;
    // Decoded from each of the four letters a message can start at.
    std::string decoded;
    for (std::size_t start = 0; start < 4 && start < run.letters.size(); ++start) {
        decoded.clear();
        std::uint32_t bits = 0;
        int held = 0;
        for (std::size_t i = start; i < run.letters.size(); ++i) {
            bits = (bits << 6) | static_cast<std::uint32_t>(kBase64Values[static_cast<unsigned char>(run.letters[i])]);
            held += 6;
            if (held >= 8) {
                held -= 8;
                decoded += static_cast<char>((bits >> held) & 0xFF);
            }
        }
        fold_in_place(decoded);
        each_secret(decoded, needles.decoded, [&](std::size_t begin, std::size_t end) {
            // Byte b is made of letters start + 8b/6 to start + (8b + 7)/6.
            mark_letters(run, start + 8 * begin / 6, start + (8 * end - 1) / 6 + 1, offset, spans);
        });
    }
    return true;
}

bool is_gap(char c) { return c == ' ' || c == '\t'; }

bool in_base64(char c) { return is_base64_letter(c) || c == '='; }

// The runs of the line: the base64 letters (and padding) of a stretch that
// only blanks break, whatever bytes stand before and after it, as a server
// may put an echo in quotes, brackets or after a colon. A line with a run
// that cannot be judged is masked whole.
void find_base64(std::string_view line, std::size_t offset, const Needles& needles, Spans& spans) {
    bool judged = true;
    Base64Run run;
    std::size_t at = 0;
    while (at < line.size()) {
        if (!in_base64(line[at])) {
            if (!is_gap(line[at])) {
                judged = find_in_run(run, offset, needles, spans) && judged;
                run = Base64Run{};
            }
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && in_base64(line[end])) ++end;
        run.words.emplace_back(at, end);
        run.first_letter.push_back(run.letters.size());
        for (std::size_t i = at; i < end; ++i) {
            if (line[i] != '=') run.letters += line[i];
        }
        at = end;
    }
    judged = find_in_run(run, offset, needles, spans) && judged;
    if (!judged) spans.emplace_back(offset, offset + line.size());
}

}  // namespace

void mask_remote_secrets(std::string& text, const RemoteOptions& options) {
    Needles needles;
    for (std::string_view secret : {std::string_view(options.password.c_str(), options.password.size()),
                                    std::string_view(options.oauth_token.c_str(), options.oauth_token.size())}) {
        if (secret.empty()) continue;
        needles.plain.emplace_back(ascii_lower(secret));
        std::vector<Base64Form> forms = base64_forms(secret);
        if (forms.size() < 3) needles.decoded.push_back(needles.plain.back());
        for (Base64Form& form : forms) needles.base64.push_back(std::move(form));
    }
    if (needles.plain.empty()) return;

    Spans spans;
    // As it is, over the whole text: a secret may hold a line break.
    const std::string lower = ascii_lower(text);
    each_secret(lower, needles.plain, [&](std::size_t begin, std::size_t end) { spans.emplace_back(begin, end); });
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        find_quoted(line, start, needles, spans);
        find_base64(line, start, needles, spans);
        start = end + 1;
    }
    // A last line the transcript's cap cut short cannot be judged: what was
    // cut may have been the rest of a secret.
    if (text.size() >= kTranscriptCap && text.back() != '\n') {
        const std::size_t last = text.rfind('\n');
        spans.emplace_back(last == std::string::npos ? 0 : last + 1, text.size());
    }
    if (spans.empty()) return;

    std::sort(spans.begin(), spans.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        const std::size_t begin = spans[i].first;
        std::size_t end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
        masked.append(text, copied, begin - copied);
        masked += kMask;
        copied = end;
    }
    masked.append(text, copied, std::string::npos);
    text.swap(masked);
}

}  // namespace tarnwick::remote_detail
