// Masking of the run's secrets in what a server sent back. A server may echo
// a command (some do in their error and alert lines), and the client put
// each secret on the wire in more than one form: as it is (an atom, or the
// bytes of a literal), as an IMAP quoted string with its escapes, and inside
// the base64 of a SASL message (PLAIN, LOGIN, XOAUTH2, OAUTHBEARER). A server
// may also change the letter case of what it echoes, break it with blanks or
// over lines, or set it in any punctuation.
//
// The rule is by bytes: the text is read as a reader who wants the secret
// reads it, with its blanks left out, and once more with each line's start
// left out as well (the transcript's "S: " and a response's prefix, "* OK",
// a tag and its status, "+OK", "-ERR"), so the pieces of an echo split over
// lines join up. In both readings, without letter case, no part of the text
// holds the secret as it is, nor any piece of it long enough to tell it by;
// no quoted string, opened at any `"`, holds one once its escapes are
// undone; no run of base64 letters holds the letters that only the secret's
// bits make, wherever the run starts or stops; and none decodes to a piece.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// A piece of a secret this long, or half of it when that is longer, is taken
// for the secret: an echo split in two leaves one such piece on one side of
// the split, and what stays shown is too little to rebuild the secret from.
// A shorter secret is looked for whole.
constexpr std::size_t kShortestPiece = 6;

char fold(char c) { return static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(c))); }

void fold_in_place(std::string& text) {
    for (char& c : text) c = fold(c);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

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

// Every piece of a secret (folded, its blanks left out), as the suffix
// automaton of its bytes: fed a text a byte at a time it knows the longest
// piece that the text ends with, in time linear in the text.
class Pieces {
public:
    explicit Pieces(std::string_view secret) {
        states_.push_back(State{});
        int last = 0;
        for (const char c : secret) last = extend(last, static_cast<unsigned char>(c));
        size_ = secret.size();
        shortest_ = size_ <= kShortestPiece ? size_ : std::max(kShortestPiece, (size_ + 1) / 2);
    }

    std::size_t size() const { return size_; }
    std::size_t shortest() const { return shortest_; }

    // Where a reading stands: the state of the longest piece it ends with.
    struct Walk {
        int state = 0;
        std::size_t length = 0;
    };
    void step(Walk& walk, unsigned char byte) const {
        for (;;) {
            const int next = transition(walk.state, byte);
            if (next >= 0) {
                walk.state = next;
                ++walk.length;
                return;
            }
            if (walk.state == 0) {
                walk.length = 0;
                return;
            }
            walk.state = states_[static_cast<std::size_t>(walk.state)].link;
            walk.length = states_[static_cast<std::size_t>(walk.state)].length;
        }
    }

private:
    struct State {
        std::size_t length = 0;
        int link = -1;
        std::vector<std::pair<unsigned char, int>> next;  // sorted by byte
    };

    int transition(int state, unsigned char byte) const {
        const auto& next = states_[static_cast<std::size_t>(state)].next;
        const auto at = std::lower_bound(next.begin(), next.end(), byte,
                                         [](const std::pair<unsigned char, int>& t, unsigned char b) { return t.first < b; });
        return at != next.end() && at->first == byte ? at->second : -1;
    }
    void set_transition(int state, unsigned char byte, int target) {
        auto& next = states_[static_cast<std::size_t>(state)].next;
        const auto at = std::lower_bound(next.begin(), next.end(), byte,
                                         [](const std::pair<unsigned char, int>& t, unsigned char b) { return t.first < b; });
        if (at != next.end() && at->first == byte) {
            at->second = target;
        } else {
            next.insert(at, {byte, target});
        }
    }

    int extend(int last, unsigned char byte) {
        const int current = static_cast<int>(states_.size());
        states_.push_back(State{states_[static_cast<std::size_t>(last)].length + 1, -1, {}});
        int p = last;
        while (p != -1 && transition(p, byte) < 0) {
            set_transition(p, byte, current);
            p = states_[static_cast<std::size_t>(p)].link;
        }
        if (p == -1) {
            states_[static_cast<std::size_t>(current)].link = 0;
            return current;
        }
        const int q = transition(p, byte);
        if (states_[static_cast<std::size_t>(p)].length + 1 == states_[static_cast<std::size_t>(q)].length) {
            states_[static_cast<std::size_t>(current)].link = q;
            return current;
        }
        const int clone = static_cast<int>(states_.size());
        State copy = states_[static_cast<std::size_t>(q)];
        copy.length = states_[static_cast<std::size_t>(p)].length + 1;
        states_.push_back(std::move(copy));
        while (p != -1 && transition(p, byte) == q) {
            set_transition(p, byte, clone);
            p = states_[static_cast<std::size_t>(p)].link;
        }
        states_[static_cast<std::size_t>(q)].link = clone;
        states_[static_cast<std::size_t>(current)].link = clone;
        return current;
    }

    std::vector<State> states_;
    std::size_t size_ = 0;
    std::size_t shortest_ = 0;
};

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
    std::vector<Pattern> raw;         // each secret, folded, blanks and all
    std::vector<Pieces> pieces;       // each secret, folded, its blanks left out
    std::vector<Pieces> raw_pieces;   // each secret, folded, blanks and all
    std::vector<Base64Form> base64;   // their base64 forms
    // The secrets too short to have a base64 form at every place: they are
    // looked for in the decoded bytes instead.
    std::vector<Pattern> decoded;
};

// Places in the text as [begin, end); `add` joins one that overlaps the
// last and begins on the same line, as the readings find the places of one
// piece in order. (One that begins on a later line is kept apart: a place
// is masked on its later lines only after their line starts.)
struct Spans {
    explicit Spans(std::string_view whole) : text(whole) {}
    std::string_view text;
    std::vector<std::pair<std::size_t, std::size_t>> list;
    std::size_t line_end = 0;  // of the last place's first line
    void add(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        if (!list.empty() && begin >= list.back().first && begin <= list.back().second && begin < line_end) {
            list.back().second = std::max(list.back().second, end);
            return;
        }
        list.emplace_back(begin, end);
        line_end = std::min(text.find('\n', begin), text.size());
    }
};

bool ascii_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t skip_blanks(std::string_view line, std::size_t at) {
    while (at < line.size() && is_blank(line[at])) ++at;
    return at;
}

// The word at `at` when it is one of `words` (any letter case) and ends at a
// blank or the line's end: where it ends, else `at`.
std::size_t skip_word(std::string_view line, std::size_t at, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        if (line.size() - at >= word.size() && iequals(line.substr(at, word.size()), word) &&
            (at + word.size() == line.size() || is_blank(line[at + word.size()]))) {
            return at + word.size();
        }
    }
    return at;
}

// A status word, then a response code in brackets, each when there.
std::size_t skip_status(std::string_view line, std::size_t at) {
    const std::size_t status = skip_word(line, at, {"OK", "NO", "BAD", "BYE", "PREAUTH"});
    if (status == at) return at;
    at = skip_blanks(line, status);
    if (at < line.size() && line[at] == '[') {
        const std::size_t close = line.find(']', at);
        if (close != std::string_view::npos) at = skip_blanks(line, close + 1);
    }
    return at;
}

// Where a line's start ends: the transcript's "S: ", then a response's
// prefix ("*" or "+" with a status word and a response code, "+OK" or
// "-ERR", and `with_tags` a tag, letters then digits, with its status),
// each when there.
std::size_t shown_line_start(std::string_view line, bool with_tags = true) {
    std::size_t at = 0;
    if (line.substr(0, 3) == "S: ") at = 3;
    at = skip_blanks(line, at);
    if (at == line.size()) return at;
    if (const std::size_t pop3 = skip_word(line, at, {"+OK", "-ERR"}); pop3 != at) {
        at = skip_blanks(line, pop3);
        if (at < line.size() && line[at] == '[') {
            const std::size_t close = line.find(']', at);
            if (close != std::string_view::npos) at = skip_blanks(line, close + 1);
        }
        return at;
    }
    if (line[at] == '*' || line[at] == '+') {
        if (at + 1 < line.size() && !is_blank(line[at + 1])) return at;
        return skip_status(line, skip_blanks(line, at + 1));
    }
    if (!with_tags) return at;
    std::size_t tag = at;
    while (tag < line.size() && ascii_is_alpha(line[tag])) ++tag;
    const std::size_t digits = tag;
    while (tag < line.size() && line[tag] >= '0' && line[tag] <= '9') ++tag;
    if (digits == at || tag == digits || tag == line.size() || !is_blank(line[tag])) return at;
    const std::size_t status = skip_status(line, skip_blanks(line, tag));
    return status == skip_blanks(line, tag) ? at : status;
}

// Calls `shown` with each byte of `text` a reading sees and where it stands:
// every byte but the blanks, and with `without_line_starts` but each line's
// start.
template <typename Shown>
void each_shown(std::string_view text, bool without_line_starts, Shown&& shown) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::size_t at = start;
        if (without_line_starts) at += shown_line_start(text.substr(start, end - start));
        for (; at < end; ++at) {
            if (!is_blank(text[at])) shown(text[at], at);
        }
        start = end + 1;
    }
}

// The pieces of `pieces`' secret that a reading's bytes hold, long enough to
// count. `began` keeps where in the text each of the last bytes fed began,
// by their place modulo the secret's length.
class PieceReader {
public:
    PieceReader(const Pieces& pieces, Spans& spans) : pieces_(pieces), spans_(spans), began_(pieces.size()) {}
    void feed(char folded, std::size_t begin, std::size_t end) {
        began_[fed_ % began_.size()] = begin;
        ++fed_;
        pieces_.step(walk_, static_cast<unsigned char>(folded));
        if (walk_.length >= pieces_.shortest()) spans_.add(began_[(fed_ - walk_.length) % began_.size()], end);
    }
    void restart() { walk_ = Pieces::Walk{}; }

private:
    const Pieces& pieces_;
    Spans& spans_;
    std::vector<std::size_t> began_;
    std::size_t fed_ = 0;
    Pieces::Walk walk_;
};

void find_pieces(std::string_view text, bool without_line_starts, const Pieces& pieces, Spans& spans) {
    PieceReader reader(pieces, spans);
    each_shown(text, without_line_starts, [&](char c, std::size_t at) { reader.feed(fold(c), at, at + 1); });
}

// A quoted string may open at any `"`, and the way its escapes pair up
// depends on where it opened only inside a run of backslashes. So two
// readings cover every opening: one pairs each run from its first
// backslash, the other (`shifted`) from its second, the first then standing
// for itself. An opening a reading does not really have only makes it mask
// more. Each reading decodes a byte at a time, a `"` that is not escaped
// ending the content there, and marks the pieces of the secret in what it
// decoded.
void find_quoted(std::string_view text, bool without_line_starts, bool shifted, const Pieces& pieces, Spans& spans) {
    PieceReader reader(pieces, spans);
    char previous = '\0';
    bool escaped = false;
    std::size_t escape_at = 0;
    each_shown(text, without_line_starts, [&](char c, std::size_t at) {
        const char before = previous;
        previous = c;
        if (escaped) {
            escaped = false;
            reader.feed(fold(c), escape_at, at + 1);
            return;
        }
        const bool run_start = c == '\\' && before != '\\';
        if (c == '\\' && !(shifted && run_start)) {
            escaped = true;
            escape_at = at;
            return;
        }
        if (c == '"') {
            reader.restart();
            return;
        }
        reader.feed(fold(c), at, at + 1);
    });
    // A backslash at the very end stands for itself.
    if (escaped) reader.feed('\\', escape_at, escape_at + 1);
}

// One run of base64 stretches with only blanks (or line starts) between
// them: their letters (padding left out) with the stretch each letter
// belongs to.
struct Base64Run {
    std::string letters;
    std::vector<std::pair<std::size_t, std::size_t>> words;  // [begin, end) in the text
    std::vector<std::size_t> first_letter;                   // of each stretch, ascending

    // The stretch that letter `at` belongs to.
    std::size_t word_of(std::size_t at) const {
        return static_cast<std::size_t>(std::upper_bound(first_letter.begin(), first_letter.end(), at) -
                                        first_letter.begin()) - 1;
    }
};

void mark_letters(const Base64Run& run, std::size_t first, std::size_t end, Spans& spans) {
    if (first >= end || first >= run.letters.size()) return;
    end = std::min(end, run.letters.size());
    spans.add(run.words[run.word_of(first)].first, run.words[run.word_of(end - 1)].second);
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
bool find_in_run(const Base64Run& run, const Needles& needles, Spans& spans) {
    if (run.letters.empty()) return true;
    // As base64 text, without letter case and across the words' gaps. The
    // letters beside a form carry some of the secret's bits as well.
    const std::string letters = ascii_lower(run.letters);
    for (const Base64Form& form : needles.base64) {
        each_match(letters, form.letters, [&](std::size_t at, std::size_t end) {
            const std::size_t first = form.partial_before && at > 0 ? at - 1 : at;
            mark_letters(run, first, end + (form.partial_after ? 1 : 0), spans);
        });
    }
    // Decoded from each of the four letters a message can start at: a piece
    // of a secret long enough to tell it by, as a split leaves one, marks
    // the letters it was made of.
    std::string decoded;
    const auto decode = [&](std::size_t start) {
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
    };
    for (std::size_t start = 0; start < 4 && start < run.letters.size(); ++start) {
        decode(start);
        for (const Pieces& pieces : needles.raw_pieces) {
            Pieces::Walk walk;
            for (std::size_t i = 0; i < decoded.size(); ++i) {
                pieces.step(walk, static_cast<unsigned char>(decoded[i]));
                if (walk.length < pieces.shortest()) continue;
                // Byte b is made of letters start + 8b/6 to start + (8b + 7)/6.
                mark_letters(run, start + 8 * (i + 1 - walk.length) / 6, start + (8 * (i + 1) - 1) / 6 + 1, spans);
            }
        }
    }
    if (needles.decoded.empty()) return true;
    // Decoding letters whose case was changed gives other bytes, among
    // which a short secret may stand by chance or not at all.
    if (run.letters.size() >= kShortestBase64Form && in_one_letter_case(run.letters)) return false;
    for (std::size_t start = 0; start < 4 && start < run.letters.size(); ++start) {
        decode(start);
        for (const Pattern& secret : needles.decoded) {
            each_match(decoded, secret, [&](std::size_t begin, std::size_t end) {
                // Byte b is made of letters start + 8b/6 to start + (8b + 7)/6.
                mark_letters(run, start + 8 * begin / 6, start + (8 * end - 1) / 6 + 1, spans);
            });
        }
    }
    return true;
}

bool in_base64(char c) { return is_base64_letter(c) || c == '='; }

// The runs of a reading: the base64 letters (and padding) of stretches that
// only blanks and line starts break, whatever bytes stand before and after
// them, as a server may put an echo in quotes, brackets or after a colon.
// A run that cannot be judged masks the lines it stands on whole.
void find_base64(std::string_view text, bool without_line_starts, const Needles& needles, Spans& spans) {
    Base64Run run;
    const auto judge = [&] {
        if (!find_in_run(run, needles, spans)) {
            const std::size_t first = run.words.front().first;
            const std::size_t last = run.words.back().second;
            const std::size_t begin = text.rfind('\n', first);
            const std::size_t end = text.find('\n', last);
            spans.add(begin == std::string_view::npos ? 0 : begin + 1, end == std::string_view::npos ? text.size() : end);
        }
        run = Base64Run{};
    };
    each_shown(text, without_line_starts, [&](char c, std::size_t at) {
        if (!in_base64(c)) {
            judge();
            return;
        }
        if (run.words.empty() || run.words.back().second != at) {
            run.words.emplace_back(at, at);
            run.first_letter.push_back(run.letters.size());
        }
        run.words.back().second = at + 1;
        if (c != '=') run.letters += c;
    });
    judge();
}

// Replaces each place with the mask, a line at a time: a place that goes on
// over a line's end is masked on each of its lines after their line starts
// (a place of its own may still cover one), so the lines stay lines, with
// their line ends.
std::string masked_text(const std::string& text, const Spans& spans) {
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    const auto part = [&](std::size_t begin, std::size_t end) {
        if (end > begin && end < text.size() && text[end] == '\n' && text[end - 1] == '\r') --end;
        if (begin < end) parts.emplace_back(begin, end);
    };
    for (auto [begin, end] : spans.list) {
        while (begin < end) {
            const std::size_t lf = text.find('\n', begin);
            if (lf == std::string::npos || lf >= end) {
                part(begin, end);
                break;
            }
            part(begin, lf);
            const std::size_t next = lf + 1;
            const std::size_t next_end = std::min(text.find('\n', next), text.size());
            // A tag is not told from a word that the place goes on with.
            begin = next + shown_line_start(std::string_view(text).substr(next, next_end - next), false);
        }
    }
    std::sort(parts.begin(), parts.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < parts.size();) {
        const std::size_t begin = parts[i].first;
        std::size_t end = parts[i].second;
        for (++i; i < parts.size() && parts[i].first <= end; ++i) end = std::max(end, parts[i].second);
        masked.append(text, copied, begin - copied);
        masked += kMask;
        copied = end;
    }
    masked.append(text, copied, std::string::npos);
    return masked;
}

Needles needles_of(const RemoteOptions& options) {
    Needles needles;
    for (std::string_view secret : {std::string_view(options.password.c_str(), options.password.size()),
                                    std::string_view(options.oauth_token.c_str(), options.oauth_token.size())}) {
        if (secret.empty()) continue;
        needles.raw.emplace_back(ascii_lower(secret));
        std::string solid;
        for (const char c : needles.raw.back().text) {
            if (!is_blank(c)) solid += c;
        }
        if (!solid.empty()) needles.pieces.emplace_back(solid);
        needles.raw_pieces.emplace_back(needles.raw.back().text);
        std::vector<Base64Form> forms = base64_forms(secret);
        if (forms.size() < 3) needles.decoded.push_back(needles.raw.back());
        for (Base64Form& form : forms) needles.base64.push_back(std::move(form));
    }
    return needles;
}

void mask_with(std::string& text, const Needles& needles) {
    if (needles.raw.empty() || text.empty()) return;
    Spans spans(text);
    // As it is, over the whole text.
    const std::string lower = ascii_lower(text);
    for (const Pattern& secret : needles.raw) {
        each_match(lower, secret, [&](std::size_t begin, std::size_t end) { spans.add(begin, end); });
    }
    const bool quotes = text.find('"') != std::string::npos;
    for (const bool without_line_starts : {false, true}) {
        for (const Pieces& pieces : needles.pieces) {
            find_pieces(text, without_line_starts, pieces, spans);
            if (!quotes) continue;
            for (const bool shifted : {false, true}) find_quoted(text, without_line_starts, shifted, pieces, spans);
        }
        find_base64(text, without_line_starts, needles, spans);
    }
    // A last line the transcript's cap cut short cannot be judged: what was
    // cut may have been the rest of a secret.
    if (text.size() >= kTranscriptCap && text.back() != '\n') {
        const std::size_t last = text.rfind('\n');
        spans.add(last == std::string::npos ? 0 : last + 1, text.size());
    }
    if (spans.list.empty()) return;
    text = masked_text(text, spans);
}

}  // namespace

void mask_remote_secrets(std::string& text, const RemoteOptions& options) {
    if (options.password.empty() && options.oauth_token.empty()) return;
    mask_with(text, needles_of(options));
}

void mask_record_secrets(SourceRecord& record, const RemoteOptions& options) {
    if (options.password.empty() && options.oauth_token.empty()) return;
    // The secrets' readings are made once for all of the record's texts.
    const Needles needles = needles_of(options);
    mask_with(record.error, needles);
    mask_with(record.key, needles);
    for (std::string& flag : record.flags) mask_with(flag, needles);
    for (NameValue& entry : record.metadata) mask_with(entry.value, needles);
}

}  // namespace tarnwick::remote_detail
