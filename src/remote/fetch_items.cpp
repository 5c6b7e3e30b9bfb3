// A FETCH response read by IMAP's formal syntax (RFC 3501 section 9, with
// RFC 9051's BINARY items), one function a production. The reading is
// strict wherever the bytes decide what a message is: item boundaries,
// literals, the list's end and the line's. It bends only inside a list's
// words, which some servers let hold bytes an atom may not (a `%` or `*`
// in a flag or a label): a flag runs to the next space or `)`, as mail
// clients read it, and a label to the next space, parenthesis or quote.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/decimal.h"
#include "remote/detail/imap_responses.h"
#include "util/util.h"

namespace tarnwick::remote_detail {

bool announced_literal(std::string_view segment, std::uint64_t& length) {
    if (!segment.empty() && segment.back() == '\n') segment.remove_suffix(1);
    if (!segment.empty() && segment.back() == '\r') segment.remove_suffix(1);
    if (segment.empty() || segment.back() != '}') return false;
    segment.remove_suffix(1);
    // A non-synchronising literal ("{N+}") counts its bytes the same way.
    if (!segment.empty() && segment.back() == '+') segment.remove_suffix(1);
    const std::size_t open = segment.rfind('{');
    if (open == std::string_view::npos) return false;
    return parse_decimal_u64(segment.substr(open + 1), length);
}

namespace {

enum ByteClass : unsigned char {
    kAtom = 1,       // ATOM-CHAR: CHAR but atom-specials ( ) { SP CTL % * " \ ]
    kFlag = 2,       // a byte of a flag as read: any but SP ) CR LF
    kListWord = 4,   // a byte of a bare word in a list: any but SP ( ) " CR LF
};

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        unsigned char bits = 0;
        const bool special = c <= 0x20 || c >= 0x7F || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' ||
                             c == '"' || c == '\\' || c == ']';
        if (!special) bits |= kAtom;
        if (c != ' ' && c != ')' && c != '\r' && c != '\n') bits |= kFlag;
        if (c != ' ' && c != '(' && c != ')' && c != '"' && c != '\r' && c != '\n') bits |= kListWord;
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}
constexpr std::array<unsigned char, 256> kClasses = make_classes();

constexpr const char* kUnclosed = "IMAP FETCH response is malformed: a list or string is not closed on its line";
constexpr const char* kNoName = "IMAP FETCH response is malformed: an item has no name";
constexpr const char* kNoValue = "IMAP FETCH response is malformed: an item has no value of its kind";
constexpr const char* kBadSection = "IMAP FETCH response is malformed: a section does not parse";
constexpr const char* kBadLiteral = "IMAP FETCH response is malformed: a literal does not parse";
constexpr const char* kTrailing = "IMAP FETCH response is malformed: the line goes on after the list";
constexpr const char* kNoSpace = "IMAP FETCH response is malformed: items are not one space apart";

// Where the reading stops: at a break in the syntax (`why` its text) or,
// in a prefix, at the literal whose bytes have not come yet (`why` null).
struct Stop {
    const char* why;
    bool syntax = true;
};

// The items whose values are read for what they say, or by their form.
enum class Item { uid, flags, date, size, list, nstring, other };
struct ItemRow {
    std::string_view name;  // lower case
    Item kind;
};
constexpr ItemRow kItems[] = {
    {"uid", Item::uid},          {"flags", Item::flags},         {"internaldate", Item::date},
    {"rfc822.size", Item::size}, {"envelope", Item::list},       {"bodystructure", Item::list},
    {"body", Item::list},        {"rfc822", Item::nstring},      {"rfc822.header", Item::nstring},
    {"rfc822.text", Item::nstring},
};

// The names a section may follow right after: "BODY[", "BINARY.PEEK[".
enum class Section { none, body, peek, binary, binary_size };
struct SectionRow {
    std::string_view name;
    Section kind;
};
constexpr SectionRow kSectioned[] = {
    {"body", Section::body},         {"body.peek", Section::peek},         {"binary", Section::binary},
    {"binary.peek", Section::binary}, {"binary.size", Section::binary_size},
};

bool is_atom_byte(char c) { return (kClasses[static_cast<unsigned char>(c)] & kAtom) != 0; }

bool same_word(std::string_view atom, std::string_view lower) {
    if (atom.size() != lower.size()) return false;
    for (std::size_t i = 0; i < atom.size(); ++i) {
        if (ascii_lower_byte(static_cast<unsigned char>(atom[i])) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

template <class Row, std::size_t N, class Kind>
Kind lookup(const Row (&rows)[N], std::string_view name, Kind none) {
    for (const Row& row : rows) {
        if (same_word(name, row.name)) return row.kind;
    }
    return none;
}

// The words of the responses whose grammar holds no string, after "* "
// (the mailbox and capability data without one) and after "* " number SP;
// those whose rest is resp-text; lower case.
constexpr std::string_view kTextResponses[] = {"capability", "search", "flags", "enabled"};
constexpr std::string_view kRespTextResponses[] = {"ok", "no", "bad", "bye", "preauth"};
constexpr std::string_view kNumberedTextResponses[] = {"exists", "recent", "expunge"};
constexpr std::string_view kCompletions[] = {"ok", "no", "bad"};

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&rows)[N]) {
    for (const std::string_view row : rows) {
        if (same_word(word, row)) return true;
    }
    return false;
}

// The word of `bits` from `at`, and `at` past it; empty unless a space
// or the line's end follows it.
std::string_view word_at(std::string_view line, std::size_t& at, unsigned char bits) {
    const std::size_t start = at;
    while (at < line.size() && (kClasses[static_cast<unsigned char>(line[at])] & bits) != 0) ++at;
    if (at < line.size() && line[at] != ' ' && line[at] != '\r' && line[at] != '\n') return {};
    return line.substr(start, at - start);
}

// Whether `at` is where the line ends: CR LF or LF, and nothing after.
bool line_end_at(std::string_view line, std::size_t at) {
    const std::string_view rest = line.substr(at);
    return rest == "\r\n" || rest == "\n";
}

// Whether `at` starts the "{N}" (or "{N+}") that ends the line.
bool announcement_at(std::string_view line, std::size_t at) {
    if (at >= line.size() || line[at] != '{') return false;
    const std::size_t close = line.find('}', at);
    if (close == std::string_view::npos || !line_end_at(line, close + 1)) return false;
    std::string_view digits = line.substr(at + 1, close - at - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    std::uint64_t length = 0;
    return parse_decimal_u64(digits, length);
}

// A byte of a bare word among the values of a response read by the
// generic syntax: any but SP, CTL, parentheses, "{" and DQUOTE, so that a
// word never hides where a string or list starts.
bool is_word_byte(unsigned char c) { return c > 0x20 && c != 0x7F && c != '(' && c != ')' && c != '{' && c != '"'; }
// ASTRING-CHAR: ATOM-CHAR / resp-specials.
bool is_astring_byte(char c) { return is_atom_byte(c) || c == ']'; }

// The end of the quoted string that starts at `at` (just past its closing
// DQUOTE), or npos when it is not closed on its line.
std::size_t quoted_end(std::string_view line, std::size_t at) {
    for (std::size_t i = at + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r' || c == '\n') return std::string_view::npos;
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\r' || line[i + 1] == '\n') return std::string_view::npos;
            ++i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// The kind of a response from its first words (continue-req,
// response-tagged, response-data), `at` past them; false for a line that
// is no response.
bool ResponseGrammar::kind(std::string_view line, std::size_t& at) {
    using P = Phase;
    if (!line.empty() && line[0] == '+') {
        // "+" SP (resp-text / base64); a bare "+" has only text.
        at = 1;
        phase_ = at < line.size() && line[at] == ' ' ? (++at, P::resp_text) : P::text;
        return true;
    }
    if (line.substr(0, 2) != "* ") {
        // tag: 1*<any ASTRING-CHAR except "+">, then resp-cond-state.
        while (at < line.size() && is_astring_byte(line[at]) && line[at] != '+') ++at;
        if (at == 0 || at >= line.size() || line[at] != ' ') return false;
        ++at;
        if (!one_of(word_at(line, at, kAtom), kCompletions)) return false;
        phase_ = P::resp_text;
        if (at < line.size() && line[at] == ' ') ++at;
        return true;
    }
    at = 2;
    const std::string_view word = word_at(line, at, kAtom);
    if (word.empty()) return false;
    std::uint64_t number = 0;
    if (parse_decimal_u64(word, number)) {
        // message-data and the numbered mailbox-data.
        if (at >= line.size() || line[at] != ' ') return false;
        ++at;
        const std::string_view what = word_at(line, at, kAtom);
        if (what.empty()) return false;
        if (same_word(what, "fetch") || same_word(what, "expunge")) {
            if (number == 0) return false;
            phase_ = same_word(what, "fetch") ? P::fetch : P::text;
            return true;
        }
        phase_ = one_of(what, kNumberedTextResponses) ? P::text : P::values;
        after_value_ = true;
        return true;
    }
    after_value_ = true;
    if (one_of(word, kRespTextResponses)) {
        phase_ = P::resp_text;
        if (at < line.size() && line[at] == ' ') ++at;
    } else if (one_of(word, kTextResponses)) {
        phase_ = P::text;
    } else if (same_word(word, "list") || same_word(word, "lsub")) {
        // "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil)
        // SP mailbox, then the extended data (RFC 5258) as values.
        if (at >= line.size() || line[at] != ' ') return false;
        ++at;
        phase_ = P::flags_open;
    } else if (same_word(word, "status")) {
        // mailbox SP "(" [status-att-list] ")": only the mailbox is a string.
        if (at >= line.size() || line[at] != ' ') return false;
        ++at;
        phase_ = P::status_mailbox;
    } else {
        // NAMESPACE, ID and every kind no grammar here names: values.
        phase_ = P::values;
    }
    return true;
}

// Reads `stretch` on from where the last one left off, up to the "{N}"
// that ends it (`string_here` says whether a string may stand there), its
// line end, or a byte its grammar has no place for.
ResponseGrammar::Stop ResponseGrammar::read(std::string_view stretch, bool& string_here) {
    using P = Phase;
    string_here = false;
    std::size_t at = 0;
    if (phase_ == P::start && !kind(stretch, at)) phase_ = P::broken;
    // An astring, a quoted string or a literal at `at`, by the phase's
    // bytes for a bare one; false when none starts there.
    const auto astring = [&](bool (*bare)(char)) -> int {
        if (announcement_at(stretch, at)) return 2;
        if (at < stretch.size() && stretch[at] == '"') {
            at = quoted_end(stretch, at);
            return at == std::string_view::npos ? 0 : 1;
        }
        const std::size_t start = at;
        while (at < stretch.size() && bare(stretch[at])) ++at;
        return at == start ? 0 : 1;
    };
    const auto space = [&]() {
        if (at >= stretch.size() || stretch[at] != ' ') return false;
        ++at;
        return true;
    };
    for (;;) {
        switch (phase_) {
            case P::broken:
                return Stop::broken;
            case P::text:
                return announcement_at(stretch, stretch.rfind('{')) ? Stop::announcement : Stop::line_end;
            case P::fetch:
                string_here = true;
                return announcement_at(stretch, stretch.rfind('{')) ? Stop::announcement : Stop::line_end;
            case P::start:
                return Stop::broken;
            case P::resp_text: {
                // ["[" resp-text-code "]" SP] text: of the codes only
                // BADCHARSET holds strings, its charsets' astrings.
                constexpr std::string_view kBadCharset = "[badcharset (";
                const std::string_view head = stretch.substr(at, kBadCharset.size());
                if (head.size() == kBadCharset.size() && same_word(head, kBadCharset)) {
                    at += kBadCharset.size();
                    phase_ = P::charsets;
                    after_value_ = false;
                    break;
                }
                phase_ = P::text;
                break;
            }
            case P::charsets: {
                // astring *(SP astring) ")" "]", then text. Until a literal
                // is taken, a code that is no such list leaves the line
                // text, as the generic code or plain text reads it.
                if (after_value_) {
                    if (at < stretch.size() && stretch[at] == ')') {
                        ++at;
                        phase_ = P::charsets_end;
                        break;
                    }
                    if (!space()) {
                        if (literal_taken_) return Stop::broken;
                        phase_ = P::text;
                        break;
                    }
                }
                const int got = astring(is_astring_byte);
                if (got == 2) {
                    string_here = true;
                    after_value_ = true;
                    return Stop::announcement;
                }
                if (got == 0) {
                    if (literal_taken_) return Stop::broken;
                    phase_ = P::text;
                    break;
                }
                after_value_ = true;
                break;
            }
            case P::charsets_end:
                if (at >= stretch.size() || stretch[at] != ']') {
                    if (literal_taken_) return Stop::broken;
                }
                phase_ = P::text;
                break;
            case P::flags_open:
                if (at >= stretch.size() || stretch[at] != '(') return Stop::broken;
                ++at;
                phase_ = P::flags;
                after_value_ = false;
                break;
            case P::flags: {
                // flags: "\" atom or atom, one space apart, to ")".
                if (at < stretch.size() && stretch[at] == ')') {
                    ++at;
                    if (!space()) return Stop::broken;
                    phase_ = P::delimiter;
                    break;
                }
                if (after_value_ && !space()) return Stop::broken;
                const std::size_t start = at;
                if (at < stretch.size() && stretch[at] == '\\') ++at;
                while (at < stretch.size() && is_atom_byte(stretch[at])) ++at;
                if (at == start) return Stop::broken;
                after_value_ = true;
                break;
            }
            case P::delimiter: {
                // DQUOTE QUOTED-CHAR DQUOTE / nil, then SP.
                if (at < stretch.size() && stretch[at] == '"') {
                    at = quoted_end(stretch, at);
                    if (at == std::string_view::npos) return Stop::broken;
                } else {
                    const std::size_t start = at;
                    while (at < stretch.size() && is_atom_byte(stretch[at])) ++at;
                    if (!same_word(stretch.substr(start, at - start), "nil")) return Stop::broken;
                }
                if (!space()) return Stop::broken;
                phase_ = P::mailbox;
                break;
            }
            case P::mailbox:
            case P::status_mailbox: {
                // mailbox: "INBOX" / astring.
                const bool status = phase_ == P::status_mailbox;
                const int got = astring(is_astring_byte);
                if (got == 0) return Stop::broken;
                phase_ = P::values;
                after_value_ = true;
                strings_ = !status;
                depth_ = 0;
                if (got == 2) {
                    string_here = true;
                    return Stop::announcement;
                }
                break;
            }
            case P::values: {
                // The generic syntax: atoms, numbers, NIL, strings and
                // parenthesised lists, one space apart.
                if (at >= stretch.size()) return Stop::broken;
                const unsigned char c = static_cast<unsigned char>(stretch[at]);
                if (line_end_at(stretch, at)) return depth_ == 0 ? Stop::line_end : Stop::broken;
                if (c == ')') {
                    if (depth_ == 0) return Stop::broken;
                    --depth_;
                    ++at;
                    after_value_ = true;
                    break;
                }
                if (after_value_) {
                    if (!space()) return Stop::broken;
                    after_value_ = false;
                    break;
                }
                if (c == '(') {
                    ++depth_;
                    ++at;
                    break;
                }
                if (c == '~' && at + 1 < stretch.size() && stretch[at + 1] == '{') ++at;  // literal8
                if (announcement_at(stretch, at)) {
                    string_here = strings_;
                    after_value_ = true;
                    return Stop::announcement;
                }
                if (c == '"') {
                    if (!strings_) return Stop::broken;
                    at = quoted_end(stretch, at);
                    if (at == std::string_view::npos) return Stop::broken;
                } else {
                    const std::size_t start = at;
                    while (at < stretch.size() && is_word_byte(static_cast<unsigned char>(stretch[at]))) ++at;
                    if (at == start) return Stop::broken;
                }
                after_value_ = true;
                break;
            }
        }
    }
}

LiteralPlace ResponseGrammar::announcement(std::string_view stretch) {
    bool string_here = false;
    const Stop stop = read(stretch, string_here);
    if (stop == Stop::announcement && phase_ == Phase::text) return LiteralPlace::text;
    if (stop == Stop::announcement && string_here) {
        literal_taken_ = true;
        return LiteralPlace::literal;
    }
    phase_ = Phase::broken;
    return LiteralPlace::unreadable;
}

bool ResponseGrammar::ends_well(std::string_view stretch) {
    if (phase_ == Phase::fetch) return true;
    bool string_here = false;
    return read(stretch, string_here) == Stop::line_end;
}

namespace {

class FetchReader {
public:
    FetchReader(std::string_view text, const LiteralSpans& literals, bool prefix, FetchItems& items)
        : text_(text), literals_(literals), prefix_(prefix), items_(items) {}

    void read() {
        try {
            response();
        } catch (const Stop& stop) {
            if (stop.why == nullptr) return;
            // A break in a response that holds literals says one of them
            // may not be what the server meant: a count that is wrong, or a
            // "{N}" where the grammar has no string. What follows may be
            // another answer's bytes.
            items_.out_of_step = stop.syntax && !literals_.empty();
            items_.malformed = items_.out_of_step ? kOutOfStepLiteral : stop.why;
        }
    }

private:
    int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
    bool is(int c, unsigned char bits) const { return c >= 0 && (kClasses[static_cast<std::size_t>(c)] & bits) != 0; }
    [[noreturn]] static void fail(const char* why) { throw Stop{why}; }
    void expect(char c, const char* why) {
        if (peek() != static_cast<unsigned char>(c)) fail(why);
        ++at_;
    }

    // A run of bytes of a class (possibly empty).
    std::string_view run(unsigned char bits) {
        const std::size_t start = at_;
        while (at_ < text_.size() && (kClasses[static_cast<unsigned char>(text_[at_])] & bits) != 0) ++at_;
        return text_.substr(start, at_ - start);
    }

    // response-data for "* " nz-number SP "FETCH" SP msg-att CRLF; any
    // other untagged response is not a FETCH and is not read further.
    void response() {
        if (text_.substr(0, 2) != "* ") return;
        at_ = 2;
        const std::string_view number = run(kAtom);
        std::uint64_t sequence = 0;
        if (!parse_decimal_u64(number, sequence) || sequence == 0 || peek() != ' ') return;
        ++at_;
        if (!same_word(run(kAtom), "fetch")) return;
        items_.fetch = true;
        expect(' ', kNoSpace);
        msg_att();
        line_end();
    }

    void line_end() {
        if (peek() == '\r') ++at_;
        expect('\n', kTrailing);
        if (at_ != text_.size()) fail(kTrailing);
    }

    // msg-att: "(" item *(SP item) ")".
    void msg_att() {
        expect('(', kNoValue);
        if (peek() == ')') {
            ++at_;
            return;
        }
        for (;;) {
            item();
            if (peek() == ')') {
                ++at_;
                return;
            }
            if (peek() < 0 || peek() == '\r' || peek() == '\n') fail(kUnclosed);
            expect(' ', kNoSpace);
        }
    }

    void item() {
        const std::size_t start = at_;
        // An item name is an atom; `[` is an atom's byte, except right
        // after the names that take a section.
        while (is(peek(), kAtom) && peek() != '[') ++at_;
        if (peek() == '[') {
            const Section section = lookup(kSectioned, text_.substr(start, at_ - start), Section::none);
            if (section != Section::none) {
                section_item(section);
                return;
            }
        }
        run(kAtom);
        const std::string_view name = text_.substr(start, at_ - start);
        if (name.empty()) fail(kNoName);
        expect(' ', kNoValue);
        switch (lookup(kItems, name, Item::other)) {
            case Item::uid: {
                // The UID names whose answer this is only when read whole:
                // a byte after its digits that ends no item breaks it.
                std::uint64_t uid = 0;
                if (!parse_decimal_u64(run(kAtom), uid) || !item_ends()) fail(kNoValue);
                if (items_.uid_known && items_.uid != uid) twice();
                items_.uid_known = true;
                items_.uid = uid;
                break;
            }
            case Item::flags:
                flag_list();
                break;
            case Item::date: {
                if (peek() != '"') fail(kNoValue);
                std::string date = quoted();
                if (items_.internal_date_known && items_.internal_date != date) twice();
                items_.internal_date_known = true;
                items_.internal_date = std::move(date);
                break;
            }
            case Item::size: {
                const std::string_view digits = run(kAtom);
                std::uint64_t size = 0;
                if (!parse_decimal_u64(digits, size) || !item_ends()) fail(kNoValue);
                if (items_.size_known && items_.size != digits) twice();
                items_.size_known = true;
                items_.size = digits;
                break;
            }
            case Item::list:
                if (peek() != '(') fail(kNoValue);
                value();
                break;
            case Item::nstring:
                nstring(false);
                break;
            case Item::other:
                // An item of an extension: any value, read by its form.
                value();
                break;
        }
    }

    [[noreturn]] static void twice() { throw Stop{kItemTwice, false}; }

    // Whether the item read ends here: the next begins after a space, or
    // the list closes.
    bool item_ends() const { return peek() == ' ' || peek() == ')'; }

    // "BODY" section ["<" number ">"] SP nstring, the BINARY items alike
    // with their section-binary and literal8, "BINARY.SIZE" with a number.
    void section_item(Section kind) {
        const bool binary = kind == Section::binary || kind == Section::binary_size;
        ++at_;  // "["
        const bool empty = peek() == ']';
        if (binary) {
            if (!empty) section_part();
        } else if (!empty) {
            section_spec();
        }
        expect(']', kBadSection);
        bool ranged = false;
        std::uint64_t offset = 0;
        if (kind != Section::binary_size && peek() == '<') {
            ++at_;
            if (!parse_decimal_u64(digits(), offset)) fail(kBadSection);
            expect('>', kBadSection);
            ranged = true;
        }
        const bool asked = kind == Section::body && empty;
        if (asked && !ranged && peek() == ')' && ends_list_at(at_ + 1)) {
            // A bare BODY[] closing the list: no value at all. A server
            // answers so for a range that starts at the message's end;
            // whoever asked decides what it means.
            items_.bodies.push_back({false, 0, FetchItems::Value::none, 0});
            return;
        }
        expect(' ', kNoValue);
        if (kind == Section::binary_size) {
            std::uint64_t bytes = 0;
            if (!parse_decimal_u64(run(kAtom), bytes)) fail(kNoValue);
            return;
        }
        if (!asked) {
            nstring(binary);
            return;
        }
        items_.bodies.push_back({ranged, offset, FetchItems::Value::none, 0});
        body_value_ = true;
        const FetchItems::Value value = nstring(false, &items_.bodies.back().quoted);
        body_value_ = false;
        items_.bodies.back().value = value;
        if (value == FetchItems::Value::literal) items_.bodies.back().literal = next_literal_ - 1;
    }

    // Whether a `)` before `at` ends the line and the response.
    bool ends_list_at(std::size_t at) const {
        const std::string_view rest = text_.substr(at);
        return rest == "\r\n" || rest == "\n";
    }

    std::string_view digits() {
        const std::size_t start = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return text_.substr(start, at_ - start);
    }

    // section-part: nz-number *("." nz-number).
    void section_part() {
        for (;;) {
            std::uint64_t part = 0;
            if (!parse_decimal_u64(digits(), part) || part == 0) fail(kBadSection);
            if (peek() != '.' || at_ + 1 >= text_.size() || text_[at_ + 1] < '0' || text_[at_ + 1] > '9') return;
            ++at_;
        }
    }

    // section-spec: section-msgtext / (section-part ["." section-text]).
    void section_spec() {
        if (peek() >= '0' && peek() <= '9') {
            section_part();
            if (peek() != '.') return;
            ++at_;
            section_text(true);
            return;
        }
        section_text(false);
    }

    // section-msgtext, and after a part also "MIME".
    void section_text(bool after_part) {
        const std::size_t start = at_;
        while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z') || peek() == '.') ++at_;
        const std::string_view word = text_.substr(start, at_ - start);
        if (same_word(word, "header") || same_word(word, "text") || (after_part && same_word(word, "mime"))) return;
        if (!same_word(word, "header.fields") && !same_word(word, "header.fields.not")) fail(kBadSection);
        expect(' ', kBadSection);
        // header-list: "(" header-fld-name *(SP header-fld-name) ")".
        expect('(', kBadSection);
        for (;;) {
            // header-fld-name: astring, whose bare form may hold a "]".
            const std::size_t name = at_;
            if (peek() == '"') {
                quoted();
            } else if (peek() == '{') {
                literal();
            } else {
                while (peek() == ']' || is(peek(), kAtom)) ++at_;
                if (at_ == name) fail(kBadSection);
            }
            if (peek() == ')') {
                ++at_;
                return;
            }
            expect(' ', kBadSection);
        }
    }

    // FLAGS SP "(" [flag *(SP flag)] ")": a flag is read up to the next
    // space or ")", whatever it holds.
    void flag_list() {
        expect('(', kNoValue);
        std::vector<std::string> flags;
        for (;;) {
            while (peek() == ' ') ++at_;
            if (peek() == ')') break;
            const std::string_view flag = run(kFlag);
            if (flag.empty()) fail(kUnclosed);
            flags.emplace_back(flag);
        }
        ++at_;
        if (items_.flags_known && items_.flags != flags) twice();
        items_.flags_known = true;
        items_.flags = std::move(flags);
    }

    // nstring: string / "NIL", and with BINARY a literal8 too; a quoted
    // string's bytes go to `text` when it is given.
    FetchItems::Value nstring(bool literal8, std::string* text = nullptr) {
        if (peek() == '"') {
            std::string value = quoted();
            if (text != nullptr) *text = std::move(value);
            return FetchItems::Value::quoted;
        }
        if (peek() == '{' || (literal8 && peek() == '~' && at_ + 1 < text_.size() && text_[at_ + 1] == '{')) {
            if (peek() == '~') ++at_;
            literal();
            return FetchItems::Value::literal;
        }
        if (same_word(run(kAtom), "nil")) return FetchItems::Value::nil;
        fail(kNoValue);
    }

    // quoted: DQUOTE *QUOTED-CHAR DQUOTE; its value with escapes undone.
    std::string quoted() {
        ++at_;
        std::string value;
        for (;;) {
            const int c = peek();
            if (c < 0 || c == '\r' || c == '\n') fail(kUnclosed);
            ++at_;
            if (c == '"') return value;
            if (c == '\\') {
                const int escaped = peek();
                if (escaped < 0 || escaped == '\r' || escaped == '\n') fail(kUnclosed);
                ++at_;
                value += static_cast<char>(escaped);
                continue;
            }
            value += static_cast<char>(c);
        }
    }

    // literal: "{" number ["+"] "}" CRLF *CHAR8, its bytes where the
    // response's spans say; a prefix stops at the one still to come.
    void literal() {
        ++at_;
        std::uint64_t length = 0;
        if (!parse_decimal_u64(digits(), length)) fail(kBadLiteral);
        if (peek() == '+') ++at_;
        expect('}', kBadLiteral);
        if (peek() == '\r') ++at_;
        expect('\n', kBadLiteral);
        if (next_literal_ < literals_.size() && literals_[next_literal_].first == at_) {
            at_ += literals_[next_literal_].second;
            ++next_literal_;
            return;
        }
        if (prefix_ && at_ == text_.size()) {
            if (body_value_) {
                items_.pending_body = true;
                items_.bodies.back().value = FetchItems::Value::literal;
                items_.bodies.back().literal = next_literal_;
            }
            throw Stop{nullptr};
        }
        fail(kBadLiteral);
    }

    // Any value of an item read by its form: a string, a literal, a word
    // (NIL, a number, an atom) or a list of values, lists nested to any
    // depth without recursion. Inside a list a value's bytes may be
    // anything a word does not end at (a label of `%` or `[` is a word);
    // a literal is followed by a space or the list's end.
    void value() {
        std::size_t depth = 0;
        for (;;) {
            const int c = peek();
            if (c == '(') {
                ++at_;
                ++depth;
            } else if (c == ')' && depth > 0) {
                ++at_;
                --depth;
            } else if (c == ' ' && depth > 0) {
                ++at_;
                continue;
            } else if (c == '"') {
                quoted();
            } else if (c == '{') {
                literal();
                if (depth > 0 && peek() != ' ' && peek() != ')') fail(kNoSpace);
            } else if (c < 0 || c == '\r' || c == '\n') {
                fail(kUnclosed);
            } else if (run(depth > 0 ? kListWord : kAtom).empty()) {
                fail(kNoValue);
            }
            if (depth == 0) return;
        }
    }

    std::string_view text_;
    const LiteralSpans& literals_;
    const bool prefix_;
    FetchItems& items_;
    std::size_t at_ = 0;
    std::size_t next_literal_ = 0;
    bool body_value_ = false;
};

}  // namespace

LiteralPlace literal_place(std::string_view first_line) {
    ResponseGrammar grammar;
    // A line may come without its line end.
    if (!first_line.empty() && first_line.back() == '\n') return grammar.announcement(first_line);
    return grammar.announcement(std::string(first_line) + "\n");
}

FetchItems fetch_items(std::string_view response, const LiteralSpans& literals, bool prefix) {
    FetchItems items;
    FetchReader(response, literals, prefix, items).read();
    return items;
}

}  // namespace tarnwick::remote_detail
