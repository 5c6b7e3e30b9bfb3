// A server's byte stream through the pipelined IMAP response reader, handed
// over in chunks of the input's choosing. Checks: the responses come out in
// order and join to exactly the bytes consumed, each literal lies inside its
// response right after its "{N}" line end and holds N bytes, a "{N}" is a
// literal only in a response whose kind carries strings (text in a
// completion, a continuation or resp-text, unreadable in a line of no known
// kind) as a plain reading of the first words says, and the size
// and line bounds fail where a plain whole-stream model says, whatever the
// chunking; the FETCH item reader stays inside its response, never depends
// on a literal's bytes, and agrees with a model on FETCH responses built
// from the input, metadata items and the body's value included (the last
// body section's origin goes with its value, and a built response is never
// out of step after a literal); the untagged lines match a plain model.
//
// Input: byte 0 picks the size cap, byte 1 the longest line, byte 2 the
// chunking, byte 3 the chunk seed; the rest is the stream, and also the
// recipe of the built FETCH response.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/imap_pipeline.h"
#include "remote/detail/imap_responses.h"

namespace {

using tarnwick::remote_detail::FetchItems;
using tarnwick::remote_detail::LiteralSpans;
using tarnwick::remote_detail::ResponseReader;

// Aborting makes the fuzzer record the input as a crash. The line printed is that of the failing
// check, since the macro below passes its own __LINE__.
[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
// Unlike assert, this stays active when NDEBUG is defined. As an expression of type void it can
// also stand as the body of a loop.
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

// Thrown by the source through the reader under test. It does not derive from std::exception, so
// the handler for the reader's own errors cannot take it for one of them.
struct EndOfStream {};

// The stream in chunks whose sizes a small generator draws.
struct ChunkedSource {
    std::string_view stream;
    std::size_t at = 0;
    std::uint32_t state = 1;
    std::size_t largest = 1;  // 0: everything at once

    // Each call appends at least one byte or throws, so a reader that keeps asking makes progress.
    // With `largest` 4 the draw gives sizes 1 to 4, cut down to what is left of the stream.
    void receive(std::string& into) {
        if (at == stream.size()) throw EndOfStream{};
        std::size_t size = stream.size() - at;
        if (largest != 0) {
            // This xorshift step maps zero to zero, so the seed has to be nonzero for the sizes to
            // vary.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            size = std::min<std::size_t>(size, 1 + state % largest);
        }
        into.append(stream.substr(at, size));
        at += size;
    }
};

enum class End { ok, eof, cap, line, unreadable, out_of_step };

// `bytes` holds the whole response, literals and line ends included. Each span is an offset from
// the response's first byte, not from the stream's, and a length.
struct Response {
    std::string bytes;
    LiteralSpans literals;
};

// The reader's failures are told apart by their message text. A message outside these four aborts
// the run, so a new kind of failure needs an entry here and in End.
End outcome_of(const std::exception& error) {
    const std::string_view what = error.what();
    if (what == tarnwick::remote_detail::kResponseTooLarge) return End::cap;
    if (what == tarnwick::remote_detail::kLineTooLong) return End::line;
    if (what == tarnwick::remote_detail::kUnreadableLiteral) return End::unreadable;
    if (what == tarnwick::remote_detail::kOutOfStepResponse) return End::out_of_step;
    fail(__LINE__);
}

// The sum is kept in 128 bits: before each digit it is at most UINT64_MAX, so ten times that plus
// 9 still fits and the test after it sees the overflow. 18446744073709551616 is refused at its
// last digit. Leading zeros are accepted, and `value` is left untouched on failure.
bool model_number(std::string_view digits, std::uint64_t& value) {
    if (digits.empty()) return false;
    unsigned __int128 v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT64_MAX) return false;
    }
    value = static_cast<std::uint64_t>(v);
    return true;
}

// "{N}" or "{N+}" ending a line (its LF excluded), one CR allowed before
// the end.
bool model_literal(std::string_view line, std::uint64_t& n) {
    // Traced on "BODY[] {12+}" and a CR: the CR goes, the last byte is the brace, `open` stops
    // just after "{", the count is "12+", and dropping the plus leaves 12.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.back() != '}') return false;
    std::size_t open = line.size() - 1;
    while (open > 0 && line[open - 1] != '{') --open;
    // Zero means that no opening brace was found, since `open` is the index after the brace. For
    // "{}" it is 1, and the empty count then fails as a number.
    if (open == 0) return false;
    std::string_view count = line.substr(open, line.size() - 1 - open);
    if (!count.empty() && count.back() == '+') count.remove_suffix(1);  // non-synchronising
    return model_number(count, n);
}

// What a "{N}" ending a response so far is, by a plain reading of the
// response from its start (the literals before it where the spans say),
// one function a production: a literal where a string stands, text where
// only text does, and unreadable elsewhere. The same reading says whether
// a response that held literals ends as its grammar has it.
enum class Place { literal, text, unreadable };

namespace plain {

// Leaves the reading at the announcement that ends the response so far. `string` is true where the
// grammar has a string there and false where the bytes are only text.
struct Announced {
    bool string;
};
// Thrown where the response breaks the grammar being read.
struct Bad {};

bool atom_char(unsigned char c) {
    return c > 0x20 && c < 0x7F && std::string_view("(){%*\"\\]").find(static_cast<char>(c)) == std::string_view::npos;
}
bool astring_char(unsigned char c) { return atom_char(c) || c == ']'; }
// Wider than an atom: bytes above 0x7F and characters such as "%", "*", "]" and the backslash
// pass. Only the bytes that open or close a group, a quoted string or a literal are kept out,
// besides controls, space and DEL.
bool word_char(unsigned char c) { return c > 0x20 && c != 0x7F && std::string_view("(){\"").find(static_cast<char>(c)) == std::string_view::npos; }

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A cursor over one response, with `used` counting the earlier literals already stepped over. A
// reading ends in one of three ways: a normal return, Announced at a final count, or Bad. The
// spans are held by reference and must outlive the reader.
struct Reader {
    std::string_view s;
    const LiteralSpans& spans;
    std::size_t pos = 0;
    std::size_t used = 0;

    bool at(char c) const { return pos < s.size() && s[pos] == c; }
    bool is(bool (*f)(unsigned char)) const { return pos < s.size() && f(static_cast<unsigned char>(s[pos])); }
    void eat(char c) {
        if (!at(c)) throw Bad{};
        ++pos;
    }
    bool at_line_end() const { return s.substr(pos) == "\r\n" || s.substr(pos) == "\n"; }
    // Whether s ends, from `from`, in "{N}" or "{N+}" and a line end.
    bool announcement_from(std::size_t from) const {
        // The line end must be the very last bytes of `s`. A "{5}" whose five bytes have already
        // come has more after it, so it is not an announcement here and is read through its span
        // instead.
        if (from >= s.size() || s[from] != '{') return false;
        std::size_t i = from + 1;
        const std::size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        std::uint64_t n = 0;
        if (!model_number(s.substr(digits, i - digits), n)) return false;
        if (i < s.size() && s[i] == '+') ++i;
        if (i >= s.size() || s[i] != '}') return false;
        ++i;
        return s.substr(i) == "\r\n" || s.substr(i) == "\n";
    }
    bool ends_in_announcement() const {
        // Only the last brace can start a final announcement, because nothing between its brace
        // and the end may be another brace.
        const std::size_t open = s.rfind('{');
        return open != std::string_view::npos && announcement_from(open);
    }
    std::string_view run(bool (*f)(unsigned char)) {
        const std::size_t start = pos;
        while (is(f)) ++pos;
        return s.substr(start, pos - start);
    }
    // A word of atom bytes that a space or the line's end follows.
    std::string kind_word() {
        const std::string word = lower_copy(run(atom_char));
        // The word may still be empty here; callers refuse that themselves, either directly or by
        // comparing it with the words they know.
        if (!(at(' ') || at('\r') || at('\n'))) throw Bad{};
        return word;
    }

    // The rest of the line is text.
    void text() {
        // The cursor is not moved, since text has no grammar to follow. A normal return therefore
        // means the response ends properly in text.
        if (ends_in_announcement()) throw Announced{false};
    }
    // A literal at `pos`: one read before (its span), or the one that
    // ends the response so far.
    void literal(bool string) {
        // The announcement has to be tested first: its bytes have not come yet, so there is no
        // span for it and the span check below would refuse it.
        if (announcement_from(pos)) throw Announced{string};
        eat('{');
        std::uint64_t n = 0;
        const std::size_t digits = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (!model_number(s.substr(digits, pos - digits), n)) throw Bad{};
        if (at('+')) ++pos;
        eat('}');
        if (at('\r')) ++pos;
        eat('\n');
        // A count in the middle of the response is believed only if the next unused span starts
        // exactly here and has the same length. That ties the grammar's view of the literals to
        // the spans, in order.
        if (used >= spans.size() || spans[used].first != pos || spans[used].second != n) throw Bad{};
        pos += spans[used++].second;
    }
    void quoted() {
        eat('"');
        for (;;) {
            // A quoted string may not run over a line end, and the same test after a backslash
            // keeps an escape from hiding one.
            if (pos >= s.size() || s[pos] == '\r' || s[pos] == '\n') throw Bad{};
            const char c = s[pos++];
            if (c == '"') return;
            if (c == '\\') {
                if (pos >= s.size() || s[pos] == '\r' || s[pos] == '\n') throw Bad{};
                ++pos;
            }
        }
    }
    // astring: 1*ASTRING-CHAR / string.
    void astring() {
        if (at('{')) return literal(true);
        if (at('"')) return quoted();
        if (run(astring_char).empty()) throw Bad{};
    }
    // resp-text, with the one code that holds strings.
    void resp_text() {
        // 13 is the length of "[badcharset (", so the compare takes just that prefix, in any case
        // of letters.
        if (lower_copy(s.substr(pos, 13)) == "[badcharset (") {
            pos += 13;
            try {
                astring();
                while (!at(')')) {
                    eat(' ');
                    astring();
                }
                ++pos;
                eat(']');
            } catch (const Bad&) {
                // No list of charsets: the generic code, or plain text.
                if (!spans.empty()) throw;
            }
        }
        text();
    }
    // Values by the generic syntax, after a value at depth 0.
    void values(bool strings) {
        std::uint64_t depth = 0;
        // True when a value has just ended, so that only a space, a closing parenthesis or the
        // line end may follow. It starts true because callers come here straight after a value.
        // For " (a b) c" the space clears it, "(" leaves it clear, "a" sets it, and ")" sets it
        // again at depth 0.
        bool after = true;
        for (;;) {
            // Tested before the separator rule, so a space just before the line end is accepted.
            // An open group at the line end is not.
            if (at_line_end()) {
                if (depth != 0) throw Bad{};
                return;
            }
            if (at(')')) {
                if (depth == 0) throw Bad{};
                --depth;
                ++pos;
                after = true;
                continue;
            }
            if (after) {
                eat(' ');
                after = false;
                continue;
            }
            after = true;
            if (at('(')) {
                ++pos;
                ++depth;
                after = false;
            } else if (at('{') || (at('~') && pos + 1 < s.size() && s[pos + 1] == '{')) {
                // The tilde marks a binary literal; stepping over it leaves the cursor on the
                // brace, where the announcement test and literal() expect it.
                if (at('~')) ++pos;
                // In a response whose values hold no strings, a final count is neither literal nor
                // text, so it ends up as unreadable.
                if (!strings && announcement_from(pos)) throw Bad{};
                literal(true);
            } else if (at('"')) {
                if (!strings) throw Bad{};
                quoted();
            } else if (run(word_char).empty()) {
                throw Bad{};
            }
        }
    }

    // response: continue-req / response-tagged / response-data.
    void response() {
        // The plus sign comes first because it cannot occur in a tag; the tag loop further down
        // stops at it for the same reason.
        if (at('+')) {
            ++pos;
            if (at(' ')) {
                ++pos;
                return resp_text();
            }
            return text();
        }
        if (s.substr(0, 2) != "* ") {
            while (pos < s.size() && astring_char(static_cast<unsigned char>(s[pos])) && s[pos] != '+') ++pos;
            // An empty tag is refused. This also catches a line that starts with "*" but lacks the
            // space, since "*" is not a tag byte.
            if (pos == 0) throw Bad{};
            eat(' ');
            const std::string word = kind_word();
            if (word != "ok" && word != "no" && word != "bad") throw Bad{};
            if (at(' ')) ++pos;
            return resp_text();
        }
        pos = 2;
        const std::string word = kind_word();
        std::uint64_t number = 0;
        // A number as first word means that the kind is the second word, as in "* 12 FETCH".
        // Without this branch "12" would be taken for an unknown kind.
        if (model_number(word, number)) {
            eat(' ');
            const std::string what = kind_word();
            if (what.empty()) throw Bad{};
            if (what == "fetch" || what == "expunge") {
                // Message numbers start at 1, so zero is refused for these two kinds. Counts such
                // as "* 0 EXISTS" go through below.
                if (number == 0) throw Bad{};
                if (what == "fetch") {
                    // Item grammar is not followed here: in a FETCH response each final count is
                    // taken as a literal and each other ending is accepted. The items themselves
                    // are compared in check_items.
                    if (ends_in_announcement()) throw Announced{true};
                    return;
                }
                return text();
            }
            if (what == "exists" || what == "recent") return text();
            return values(true);
        }
        if (word.empty()) throw Bad{};
        if (word == "ok" || word == "no" || word == "bad" || word == "bye" || word == "preauth") {
            if (at(' ')) ++pos;
            return resp_text();
        }
        // These kinds hold no strings, so a count at the end of such a line is part of its text
        // and no bytes are awaited.
        if (word == "capability" || word == "search" || word == "flags" || word == "enabled") return text();
        if (word == "list" || word == "lsub") {
            // SP "(" [flag *(SP flag)] ")" SP (quoted / NIL) SP mailbox.
            eat(' ');
            eat('(');
            if (!at(')')) {
                for (;;) {
                    // flag: ["\"] atom, read as "\" and any atom bytes.
                    const std::size_t flag = pos;
                    // A lone backslash passes as a flag, since the cursor has moved; a space
                    // straight after "(" or a second space between flags does not, as `pos` then
                    // still equals `flag`.
                    if (at('\\')) ++pos;
                    run(atom_char);
                    if (pos == flag) throw Bad{};
                    if (at(')')) break;
                    eat(' ');
                }
            }
            // Both ways here, the empty list and the loop's break, leave the cursor on the closing
            // parenthesis.
            ++pos;
            eat(' ');
            if (at('"')) {
                quoted();
            } else if (lower_copy(run(atom_char)) != "nil") {
                throw Bad{};
            }
            eat(' ');
            // The mailbox name may be a literal, so a count here is a string. Whatever follows it
            // is read by the generic syntax, which may hold more strings.
            astring();
            return values(true);
        }
        if (word == "status") {
            eat(' ');
            astring();
            // Only the mailbox name can be a string in this response; after it a quoted string or
            // a count is refused.
            return values(false);
        }
        // A kind the model does not know still gets its literals if it keeps to the generic
        // syntax. Otherwise the count at its end is unreadable.
        return values(true);
    }
};

// The caller passes the response up to and including the line end after the count. A reading that
// returns without meeting the announcement is unreadable too, just like a broken one.
Place model_place(std::string_view so_far, const LiteralSpans& spans) {
    Reader reader{so_far, spans};
    try {
        reader.response();
    } catch (const Announced& announced) {
        return announced.string ? Place::literal : Place::text;
    } catch (const Bad&) {
    }
    return Place::unreadable;
}

// A response that held literals: whether it ends as its grammar has it.
bool model_ends(std::string_view response, const LiteralSpans& spans) {
    Reader reader{response, spans};
    try {
        reader.response();
        return true;
    } catch (const Announced&) {
        return true;  // its last line ends in text
    } catch (const Bad&) {
        return false;
    }
}

}  // namespace plain

// The whole stream at once: each response, then how the reading ends.
End model(std::string_view s, std::uint64_t cap, std::size_t longest, std::vector<Response>& out) {
    std::size_t pos = 0;
    for (;;) {
        Response r;
        std::size_t seg = pos;
        for (;;) {
            std::size_t lf = seg;
            while (lf < s.size() && s[lf] != '\n') ++lf;
            const bool has_lf = lf < s.size();
            // Where each bound breaks, as stream positions; the earlier wins.
            const unsigned __int128 line_break = static_cast<unsigned __int128>(seg) + longest;
            const unsigned __int128 cap_break = static_cast<unsigned __int128>(pos) + cap;
            // The line bound leaves out the LF while the size cap counts it. With both at 5 and a
            // response starting at 0, an LF at index 5 keeps the line bound (5 < 5 is false) but
            // breaks the cap (5 < 6).
            const bool line_over = line_break < lf;
            const bool cap_over = cap_break < (has_lf ? lf + 1 : lf);
            // On a tie the line bound wins, so the reader has to test in that order as well.
            if (line_over && (!cap_over || line_break <= cap_break)) return End::line;
            if (cap_over) return End::cap;
            // Reached only after both bounds, so an unfinished line that is already too long
            // reports its bound and not the end of the stream. A stream that ends cleanly between
            // responses also ends here.
            if (!has_lf) return End::eof;
            std::uint64_t n = 0;
            bool literal = model_literal(s.substr(seg, lf - seg), n);
            if (literal) {
                // The place is judged before the count is held against the cap, so an unreadable
                // count fails as unreadable however large it is.
                const Place place = plain::model_place(s.substr(pos, lf + 1 - pos), r.literals);
                if (place == Place::unreadable) return End::unreadable;
                literal = place == Place::literal;
            } else if (!r.literals.empty() && !plain::model_ends(s.substr(pos, lf + 1 - pos), r.literals)) {
                return End::out_of_step;
            }
            if (!literal) {
                r.bytes = std::string(s.substr(pos, lf + 1 - pos));
                break;
            }
            const std::size_t start = lf + 1;
            // The announced size is charged before any of its bytes are looked for, so a literal
            // too large for the cap fails with the cap even if the stream stops early.
            if (static_cast<unsigned __int128>(start - pos) + n > cap) return End::cap;
            // The list of spans is bounded by the cap too, as empty literals would otherwise let
            // it grow past the bytes allowed. If a span takes 16 bytes, a cap of 100 allows six,
            // and the seventh literal fails; a cap below 16 allows none.
            if (r.literals.size() >= cap / sizeof(LiteralSpans::value_type)) return End::cap;
            if (s.size() - start < n) return End::eof;
            r.literals.emplace_back(start - pos, static_cast<std::size_t>(n));
            // The response goes on after the literal, and the line bound starts afresh from here
            // while the cap still counts from `pos`.
            seg = start + static_cast<std::size_t>(n);
        }
        pos += r.bytes.size();
        out.push_back(std::move(r));
    }
}

// Keeps the lines that start with "* ", each cut at its first NUL and closed with an LF. "* A",
// NUL, "B", LF, "c", LF, "* D" gives "* A", LF, "* D", LF.
std::string model_untagged(std::string_view s) {
    std::string out;
    bool start = true, keep = false, cut = false;
    std::string line;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n') {
            if (keep) out += line + '\n';
            line.clear();
            start = true;
            keep = cut = false;
            continue;
        }
        if (start) {
            line.clear();
            start = false;
            keep = c == '*' && i + 1 < s.size() && s[i + 1] == ' ';
        }
        if (c == '\0') cut = true;
        if (keep && !cut) line += c;
    }
    // `start` is false only when bytes came after the last LF, so an unfinished last line is kept
    // once and a finished one is not written twice.
    if (!start && keep) out += line + '\n';
    return out;
}

// A second, plain reading of the FETCH productions, one recursive function
// a production, written apart from the reader under test: the two must
// give the same items, or both refuse (and agree whether the break came
// after a literal).
namespace second {

// `syntax` is true for a break of the grammar and false for two items that contradict each other.
// Only the first kind suggests that a literal was misplaced.
struct Broken {
    bool syntax;
};
// Ends the reading of a prefix at a literal whose bytes are still to come. It is no error: the
// items gathered so far stand.
struct Pending {};

bool is_atom_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("(){%*\"\\]").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// One pass over a response, filling `out` on the way. `prefix` says that the text may stop right
// after a literal's line end. `body_value` is true only while the value of a BODY[] item is read,
// so that a literal still to come can be credited to that body.
struct Reader {
    std::string_view s;
    const LiteralSpans& spans;
    bool prefix;
    std::size_t pos = 0;
    std::size_t used = 0;  // literals read
    FetchItems out{};
    bool body_value = false;

    bool more() const { return pos < s.size(); }
    // Returns NUL at the end, which a real NUL byte in the input also gives, so tests that must
    // tell the two apart ask more() as well.
    char ch() const { return more() ? s[pos] : '\0'; }
    bool at(char c) const { return more() && s[pos] == c; }
    [[noreturn]] void broken() { throw Broken{true}; }
    void eat(char c) {
        if (!at(c)) broken();
        ++pos;
    }

    std::string_view atom() {
        const std::size_t start = pos;
        while (more() && is_atom_char(static_cast<unsigned char>(s[pos]))) ++pos;
        return s.substr(start, pos - start);
    }
    std::string_view digit_run() {
        const std::size_t start = pos;
        while (more() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        return s.substr(start, pos - start);
    }
    std::uint64_t number(std::string_view digits) {
        std::uint64_t v = 0;
        if (!model_number(digits, v)) broken();
        return v;
    }

    void literal() {
        eat('{');
        // The count is read for its syntax and range only. Where the literal lies and how long it
        // is comes from the span.
        const std::uint64_t n = number(digit_run());
        if (at('+')) ++pos;
        eat('}');
        if (at('\r')) ++pos;
        eat('\n');
        // The next unused span must begin exactly where the line end stops; a count with no such
        // span breaks the response, unless it is the end of a prefix.
        if (used < spans.size() && spans[used].first == pos) {
            pos += spans[used].second;
            ++used;
            (void)n;
            return;
        }
        if (prefix && pos == s.size()) {
            if (body_value) {
                out.pending_body = true;
                out.bodies.back().value = FetchItems::Value::literal;
                // `used` has not been advanced for the coming literal, so it is already the index
                // this literal will have. item() reaches the same index as `used - 1` once the
                // bytes are there.
                out.bodies.back().literal = used;
            }
            throw Pending{};
        }
        broken();
    }

    std::string quoted() {
        eat('"');
        std::string v;
        while (!at('"')) {
            if (!more() || ch() == '\r' || ch() == '\n') broken();
            if (ch() == '\\') {
                ++pos;
                if (!more() || ch() == '\r' || ch() == '\n') broken();
            }
            // The escaping backslash has been stepped over, so the value holds the plain
            // character. The quote that ends the string is seen only by the loop condition, which
            // an escaped quote does not reach.
            v += s[pos++];
        }
        ++pos;
        return v;
    }

    // list: "(" *(SP / element) ")", elements nested.
    void list() {
        // Accepts loose spacing: several spaces, or none between a word and a following group. A
        // line end inside the list breaks it.
        eat('(');
        for (;;) {
            if (!more() || ch() == '\r' || ch() == '\n') broken();
            if (at(')')) {
                ++pos;
                return;
            }
            if (at(' ')) {
                ++pos;
            } else if (at('(')) {
                list();
            } else if (at('"')) {
                quoted();
            } else if (at('{')) {
                literal();
                // A literal must be followed by a separator; otherwise bytes left over from a
                // wrong count could pass as the next element. A brace inside a word starts no
                // literal, since the word loop below runs over it.
                if (!at(' ') && !at(')')) broken();
            } else {
                while (more() && std::string_view(" ()\"\r\n").find(ch()) == std::string_view::npos) ++pos;
            }
        }
    }

    void any_value() {
        if (at('(')) return list();
        if (at('"')) {
            quoted();
            return;
        }
        if (at('{')) return literal();
        if (atom().empty()) broken();
    }

    // Tells which form the value had. `text` is filled only for a quoted one, and `literal8` lets
    // a tilde precede the count. Any other word than NIL is refused.
    FetchItems::Value nstring(bool literal8, std::string* text = nullptr) {
        if (at('"')) {
            const std::string v = quoted();
            if (text != nullptr) *text = v;
            return FetchItems::Value::quoted;
        }
        if (literal8 && at('~') && pos + 1 < s.size() && s[pos + 1] == '{') ++pos;
        if (at('{')) {
            literal();
            return FetchItems::Value::literal;
        }
        if (lower(atom()) != "nil") broken();
        return FetchItems::Value::nil;
    }

    void part() {
        for (;;) {
            if (number(digit_run()) == 0) broken();
            // A dot is taken only when a digit follows. In "1.2.MIME" this reads 1 and 2 and
            // leaves ".MIME" for section(), which then calls msgtext().
            if (!(at('.') && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9')) return;
            ++pos;
        }
    }

    void msgtext(bool after_part) {
        const std::size_t start = pos;
        while (more() && (std::isalpha(static_cast<unsigned char>(ch())) || ch() == '.')) ++pos;
        const std::string word = lower(s.substr(start, pos - start));
        // MIME is valid only after a part number, so "BODY[MIME]" is refused while "BODY[1.MIME]"
        // is read.
        if (word == "header" || word == "text" || (after_part && word == "mime")) return;
        if (word != "header.fields" && word != "header.fields.not") broken();
        eat(' ');
        eat('(');
        for (;;) {
            if (at('"')) {
                quoted();
            } else if (at('{')) {
                literal();
            } else {
                const std::size_t name = pos;
                while (more() && (ch() == ']' || is_atom_char(static_cast<unsigned char>(ch())))) ++pos;
                if (pos == name) broken();
            }
            if (at(')')) {
                ++pos;
                return;
            }
            eat(' ');
        }
    }

    // Returns true only for "[]", the whole message, which is the one section whose value item()
    // records.
    bool section(bool binary) {
        eat('[');
        const bool empty = at(']');
        if (!empty && binary) {
            part();
        } else if (!empty && more() && ch() >= '0' && ch() <= '9') {
            part();
            if (at('.')) {
                ++pos;
                msgtext(true);
            }
        } else if (!empty) {
            msgtext(false);
        }
        eat(']');
        return empty;
    }

    template <class T>
    void once(bool& known, T& kept, T now) {
        // A repeated item is accepted if it says the same again: UID 5 twice stands, UID 5 and
        // then UID 6 is refused. That refusal is not a syntax break, so it does not count as out
        // of step.
        if (known && kept != now) throw Broken{false};
        known = true;
        kept = std::move(now);
    }

    void item() {
        const std::size_t start = pos;
        while (more() && s[pos] != '[' && is_atom_char(static_cast<unsigned char>(s[pos]))) ++pos;
        const std::string name = lower(s.substr(start, pos - start));
        const bool sectioned =
            name == "body" || name == "body.peek" || name == "binary" || name == "binary.peek" || name == "binary.size";
        if (at('[') && sectioned) {
            const bool binary = name.rfind("binary", 0) == 0;
            const bool empty = section(binary);
            bool ranged = false;
            std::uint64_t origin = 0;
            if (name != "binary.size" && at('<')) {
                ++pos;
                origin = number(digit_run());
                eat('>');
                ranged = true;
            }
            const bool asked = name == "body" && empty;
            // "BODY[]" as the last item, with only the closing parenthesis and line end after it,
            // is recorded as a body without a value. Anywhere else the item needs a space and a
            // value.
            if (asked && !ranged && at(')') && (s.substr(pos + 1) == "\r\n" || s.substr(pos + 1) == "\n")) {
                out.bodies.push_back({});
                return;
            }
            eat(' ');
            if (name == "binary.size") {
                number(atom());
            } else if (asked) {
                // The entry is added before its value is read, because a pending literal marks the
                // last body and then throws, skipping the lines below.
                out.bodies.push_back({ranged, origin, FetchItems::Value::none, 0});
                body_value = true;
                const FetchItems::Value v = nstring(false, &out.bodies.back().quoted);
                body_value = false;
                out.bodies.back().value = v;
                // literal() has already counted this one, hence the minus one.
                if (v == FetchItems::Value::literal) out.bodies.back().literal = used - 1;
            } else {
                nstring(binary);
            }
            return;
        }
        // The name goes on from where the first scan stopped, so a bracket after an unknown name
        // stays part of that name.
        atom();
        const std::string full = lower(s.substr(start, pos - start));
        if (full.empty()) broken();
        eat(' ');
        if (full == "uid") {
            const std::uint64_t uid = number(atom());
            // The number ends where the atom does, so this makes sure that a real separator comes
            // next before the UID is recorded.
            if (!at(' ') && !at(')')) broken();
            once(out.uid_known, out.uid, uid);
        } else if (full == "flags") {
            eat('(');
            std::vector<std::string> flags;
            for (;;) {
                while (at(' ')) ++pos;
                if (at(')')) break;
                const std::size_t flag = pos;
                while (more() && std::string_view(" )\r\n").find(ch()) == std::string_view::npos) ++pos;
                // Nothing was read, which means a line end or the end of the text stands where the
                // list should go on.
                if (pos == flag) broken();
                flags.emplace_back(s.substr(flag, pos - flag));
            }
            ++pos;
            once(out.flags_known, out.flags, std::move(flags));
        } else if (full == "internaldate") {
            if (!at('"')) broken();
            once(out.internal_date_known, out.internal_date, quoted());
        } else if (full == "rfc822.size") {
            const std::string_view digits = atom();
            number(digits);
            if (!at(' ') && !at(')')) broken();
            // Kept as the digits written, with number() only checking the range. "7" and "007"
            // therefore contradict each other in once().
            once(out.size_known, out.size, std::string(digits));
        } else if (full == "envelope" || full == "bodystructure" || full == "body") {
            list();
        } else if (full == "rfc822" || full == "rfc822.header" || full == "rfc822.text") {
            nstring(false);
        } else {
            any_value();
        }
    }

    void response() {
        if (s.substr(0, 2) != "* ") return;
        pos = 2;
        std::uint64_t seq = 0;
        // A response that is not a numbered FETCH is simply not for this reader: it returns with
        // `fetch` false and no error.
        if (!model_number(atom(), seq) || seq == 0 || !at(' ')) return;
        ++pos;
        if (lower(atom()) != "fetch") return;
        // Set before the items are read, so a FETCH that breaks later is reported as a malformed
        // FETCH rather than as something else.
        out.fetch = true;
        eat(' ');
        eat('(');
        if (!at(')')) {
            for (;;) {
                item();
                if (at(')')) break;
                eat(' ');
            }
        }
        ++pos;
        if (at('\r')) ++pos;
        eat('\n');
        if (more()) broken();
    }
};

FetchItems read(std::string_view s, const LiteralSpans& spans, bool prefix) {
    Reader r{s, spans, prefix};
    try {
        r.response();
    } catch (const Pending&) {
    } catch (const Broken& broken) {
        // Only whether the pointer is null matters to same(); the message itself is not compared,
        // so an empty one will do.
        r.out.malformed = "";
        // Any literal of a response that breaks may be misplaced.
        r.out.out_of_step = broken.syntax && !spans.empty();
    }
    return r.out;
}

}  // namespace second

// Builds a FETCH response from a recipe and says what its items are.
struct Built {
    // The bytes and the items are written side by side, so what the response should read as is
    // known without parsing it.
    std::string bytes;
    LiteralSpans literals;
    FetchItems items;
};

struct Recipe {
    std::string_view in;
    std::size_t at = 0;
    bool done() const { return at >= in.size(); }
    // Past the end this gives zeros, so a short recipe still yields a complete response.
    std::uint8_t byte() { return done() ? 0 : static_cast<std::uint8_t>(in[at++]); }
    std::uint64_t number() {
        // Selector values 0, 1 and 2 take one, two or three bytes and 3 takes eight, which reaches
        // the whole 64-bit range. The bytes 1, 1, 2 give 1 * 256 + 2 = 258.
        const std::uint8_t size = byte() % 4;
        std::uint64_t v = 0;
        for (std::uint8_t i = 0; i < (size == 3 ? 8 : size + 1); ++i) v = v << 8 | byte();
        return v;
    }
    std::string_view bytes(std::size_t most) {
        // One byte picks a length from 0 to `most`, cut down to what is left of the input.
        const std::size_t n = std::min<std::size_t>(byte() % (most + 1), in.size() - std::min(at, in.size()));
        const std::string_view piece = in.substr(std::min(at, in.size()), n);
        at += n;
        return piece;
    }
};

void add_literal(Recipe& recipe, Built& b) {
    const std::string_view data = recipe.bytes(40);
    b.bytes += (recipe.byte() & 1) ? "{" + std::to_string(data.size()) + "}\n"
                                   : "{" + std::to_string(data.size()) + "}\r\n";
    // Taken after the count and line end are written and before the data, so the offset is that of
    // the first data byte. The data is arbitrary and may itself look like counts, brackets or line
    // ends.
    b.literals.emplace_back(b.bytes.size(), data.size());
    b.bytes += data;
}

// Returns the string's value.
std::string add_quoted(Recipe& recipe, Built& b) {
    std::string value;
    b.bytes += '"';
    for (const char c : recipe.bytes(20)) {
        // A line end cannot stand in a quoted string, so such bytes are left out of both the text
        // and the expected value.
        if (c == '\r' || c == '\n' || c == '\0') continue;
        // The backslash goes into the response only; the value returned has the character alone,
        // as a reader should give it back.
        if (c == '"' || c == '\\') b.bytes += '\\';
        b.bytes += c;
        value += c;
    }
    b.bytes += '"';
    return value;
}

void add_nested(Recipe& recipe, Built& b, int depth) {
    b.bytes += '(';
    const int count = recipe.byte() % 5;
    for (int i = 0; i < count && !recipe.done(); ++i) {
        if (i != 0) b.bytes += ' ';
        switch (recipe.byte() % 6) {
            case 0: add_quoted(recipe, b); break;
            case 1: add_literal(recipe, b); break;
            case 2: b.bytes += "NIL"; break;
            // This and the next case put text that looks like a top-level item inside a nested
            // list. The reader must not record it, so nothing is added to the expected items.
            case 3: b.bytes += "UID " + std::to_string(recipe.number()); break;
            case 4: b.bytes += "BODY[]<" + std::to_string(recipe.number()) + ">"; break;
            default:
                // Bounds the recursion: the outermost list has depth 0, so at most seven lists
                // stand inside one another.
                if (depth < 6) add_nested(recipe, b, depth + 1);
                else b.bytes += "x";
        }
    }
    b.bytes += ')';
}

Built build(Recipe& recipe) {
    Built b;
    b.items.fetch = true;
    // The sequence number lies between 1 and 100000, since zero would make the reader treat the
    // line as no FETCH at all.
    b.bytes = "* " + std::to_string(recipe.number() % 100000 + 1) + " FETCH (";
    const int count = recipe.byte() % 8;
    bool first = true;
    for (int i = 0; i < count && !recipe.done(); ++i) {
        // Where this item starts: an item the response has already is left out.
        const std::size_t mark = b.bytes.size();
        if (!first) b.bytes += ' ';
        switch (recipe.byte() % 11) {
            case 0: {
                if (b.items.uid_known) {
                    // The mark was taken before the separating space, so cutting back removes that
                    // too. A second UID with another value would contradict the first and make the
                    // whole response malformed.
                    b.bytes.resize(mark);
                    break;
                }
                const std::uint64_t uid = recipe.number();
                b.bytes += (recipe.byte() & 1 ? "uid " : "UID ") + std::to_string(uid);
                b.items.uid_known = true;
                b.items.uid = uid;
                break;
            }
            case 1:
                b.bytes += recipe.byte() & 1 ? "body[] " : "BODY[] ";
                add_literal(recipe, b);
                // The literal was just added, so its index is the size minus one. Literals of
                // other items count as well, so this is not the number of the body.
                b.items.bodies.push_back({false, 0, FetchItems::Value::literal, b.literals.size() - 1});
                break;
            case 2: {
                const std::uint64_t offset = recipe.number();
                b.bytes += "BODY[]<" + std::to_string(offset) + "> ";
                add_literal(recipe, b);
                b.items.bodies.push_back({true, offset, FetchItems::Value::literal, b.literals.size() - 1});
                break;
            }
            case 3:
                // A word of the list is a flag, whatever it reads like: a
                // `[` opens no section, a `%` bends but does not break it.
                b.bytes += "FLAGS (\\Seen $Forwarded UID 3 a[b BODY[x %y)";
                // The list is fixed, so a second FLAGS item agrees with the first and may stay,
                // unlike a repeated UID, date or size.
                b.items.flags = {"\\Seen", "$Forwarded", "UID", "3", "a[b", "BODY[x", "%y"};
                b.items.flags_known = true;
                break;
            case 4: {
                if (b.items.internal_date_known) {
                    b.bytes.resize(mark);
                    break;
                }
                b.bytes += "INTERNALDATE ";
                b.items.internal_date = add_quoted(recipe, b);
                b.items.internal_date_known = true;
                break;
            }
            case 5:
                b.bytes += "ENVELOPE ";
                add_nested(recipe, b, 0);
                break;
            case 6: {
                if (b.items.size_known) {
                    b.bytes.resize(mark);
                    break;
                }
                b.items.size = std::to_string(recipe.number());
                b.bytes += "RFC822.SIZE " + b.items.size;
                b.items.size_known = true;
                break;
            }
            case 7:
                b.bytes += "BODYSTRUCTURE ";
                add_nested(recipe, b, 0);
                break;
            case 8:
                // Sections nobody asked for, with their own grammar.
                b.bytes += recipe.byte() & 1 ? "BODY[HEADER.FIELDS (SUBJECT \"X Y\")] " : "BODY[1.2.MIME]<3> ";
                // The literal gets a span but no entry in the bodies, which shifts the literal
                // index of each body built after it.
                add_literal(recipe, b);
                break;
            case 9:
                b.bytes += "BINARY.SIZE[1] 7 BINARY[2]<0> ~";
                add_literal(recipe, b);
                break;
            default:
                b.bytes += "X-GM-LABELS ";
                add_nested(recipe, b, 0);
        }
        // Turns false once an item has been written, and from then on each item begins with a
        // space.
        first = first && b.bytes.size() == mark;
    }
    b.bytes += ")\r\n";
    return b;
}

bool same_bodies(const FetchItems& a, const FetchItems& b) {
    if (a.bodies.size() != b.bodies.size()) return false;
    for (std::size_t i = 0; i < a.bodies.size(); ++i) {
        const FetchItems::Body& x = a.bodies[i];
        const FetchItems::Body& y = b.bodies[i];
        if (x.ranged != y.ranged || x.offset != y.offset || x.value != y.value) return false;
        // The literal index and the quoted text mean something only for their own kind of value,
        // so they are compared only there.
        if (x.value == FetchItems::Value::literal && x.literal != y.literal) return false;
        if (x.value == FetchItems::Value::quoted && x.quoted != y.quoted) return false;
    }
    return true;
}

// The same reading: both refuse (alike after a literal or not, having read
// the same UID), or the same items.
bool same(const FetchItems& a, const FetchItems& b) {
    if (a.fetch != b.fetch || (a.malformed != nullptr) != (b.malformed != nullptr) ||
        a.out_of_step != b.out_of_step || a.uid_known != b.uid_known || (a.uid_known && a.uid != b.uid)) {
        return false;
    }
    // Two refusals agree without a look at the other items, since how much each reading had
    // gathered before it broke may differ. The UID has already been compared above.
    if (a.malformed != nullptr) return true;
    return same_bodies(a, b) && a.pending_body == b.pending_body && a.flags_known == b.flags_known &&
           a.flags == b.flags && a.internal_date_known == b.internal_date_known &&
           a.internal_date == b.internal_date && a.size_known == b.size_known && a.size == b.size;
}

// The items agree with the second reading, as a whole and as each prefix
// that ends where a literal's bytes are to come, and never depend on what
// the literals hold.
void check_items(const std::string& bytes, const LiteralSpans& literals, char fill) {
    const FetchItems items = tarnwick::remote_detail::fetch_items(bytes, literals);
    require(same(items, second::read(bytes, literals, false)));
    // The caller has seen "* "; the items say FETCH only after a number.
    if (items.fetch) {
        require(bytes.size() > 3 && bytes[2] >= '0' && bytes[2] <= '9');
    }
    for (std::size_t i = 0; i < literals.size(); ++i) {
        // The prefix ends just after the line end of literal i, and only the i spans before it are
        // passed. This is the state in which a caller asks about a literal before its bytes
        // arrive.
        const std::string_view prefix = std::string_view(bytes).substr(0, literals[i].first);
        const LiteralSpans before(literals.begin(), literals.begin() + static_cast<std::ptrdiff_t>(i));
        require(same(tarnwick::remote_detail::fetch_items(prefix, before, true), second::read(prefix, before, true)));
    }
    std::string other = bytes;
    // Each literal is overwritten at its own length, so the offsets of the later ones stay right.
    // With a fill such as ")" or a quote, a reader that looked into a literal would give other
    // items.
    for (const auto& [offset, length] : literals) other.replace(offset, length, length, fill);
    require(same(tarnwick::remote_detail::fetch_items(other, literals), items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The four bytes are the settings; a stream of no bytes at all is still a valid input.
    if (size < 4) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Values up to 253 are the cap itself, small enough for short inputs to reach it. 254 stands
    // for 1 MiB and 255 for no practical bound.
    const std::uint64_t cap = data[0] == 255 ? UINT64_MAX : data[0] == 254 ? 1ULL << 20 : data[0];
    const std::size_t longest = data[1] == 255 ? tarnwick::remote_detail::kLongestLine : data[1];
    const std::string_view stream = input.substr(4);
    // Each of these has a meaning in the item grammar, so a literal filled with one would disturb
    // a reader that did not skip it.
    const char fills[] = {')', '"', ']', '[', '\n', '(', ' ', '\\'};
    const char fill = fills[data[3] % 8];

    // The reader against the whole-stream model.
    std::vector<Response> expected;
    const End expected_end = model(stream, cap, longest, expected);
    // Adding 1 keeps the generator's seed between 1 and 256. The low six bits of byte 2 give the
    // largest chunk, 0 to 63, where 0 hands over the whole stream at once.
    ChunkedSource source{stream, 0, 1u + data[3], static_cast<std::size_t>(data[2] % 64)};
    ResponseReader reader(longest);
    // An empty stream is left out because receive() would throw EndOfStream here, outside the try
    // block below.
    if ((data[2] & 64) && !stream.empty()) source.receive(reader.arrivals());  // bytes that came in while sending
    std::size_t consumed = 0;
    std::size_t index = 0;
    End end = End::ok;
    std::string response;
    LiteralSpans literals;
    for (;;) {
        try {
            reader.next(source, cap, response, literals);
        } catch (const EndOfStream&) {
            end = End::eof;
        } catch (const std::runtime_error& error) {
            end = outcome_of(error);
        }
        if (end != End::ok) break;
        // Checked before indexing, so a response too many is a failure and not a read past the
        // model's list.
        require(index < expected.size());
        require(response == expected[index].bytes && literals == expected[index].literals);
        require(stream.substr(consumed, response.size()) == response);
        require(response.back() == '\n');
        std::size_t after = 0;
        for (const auto& [offset, length] : literals) {
            // The order of the tests matters: once the offset is known to be within the response,
            // the subtraction cannot wrap. `after` makes the spans ascending and free of overlap.
            require(offset >= after && offset <= response.size() && length <= response.size() - offset);
            const std::string_view head = std::string_view(response).substr(0, offset);
            require(!head.empty() && head.back() == '\n');
            // The last brace before the literal must be that of its own count, because only
            // digits, a plus, the closing brace and the line end may come between.
            const std::size_t open = head.rfind('{');
            std::uint64_t n = 0;
            require(open != std::string_view::npos && head.find('}', open) != std::string_view::npos);
            const std::size_t close = head.find('}', open);
            std::string_view count = head.substr(open + 1, close - open - 1);
            if (!count.empty() && count.back() == '+') count.remove_suffix(1);
            require(model_number(count, n) && n == length);
            require(head.substr(close + 1) == "\n" || head.substr(close + 1) == "\r\n");
            after = offset + length;
        }
        check_items(response, literals, fill);
        consumed += response.size();
        ++index;
    }
    // The index check catches a reader that stops early with the right kind of ending but has not
    // delivered each response the model found.
    require(end == expected_end && index == expected.size());

    require(tarnwick::remote_detail::untagged_lines(stream) == model_untagged(stream));

    // A FETCH response built from the same bytes.
    Recipe recipe{stream};
    const Built built = build(recipe);
    // A largest chunk of 0 hands over the response in one piece; chunking was already tried above,
    // and here the items are the point.
    ChunkedSource whole{built.bytes, 0, 1, 0};
    ResponseReader built_reader;
    // No handler stands around this call: a built response is well formed, so an exception of
    // whatever kind escapes and ends the run as a failure.
    built_reader.next(whole, UINT64_MAX, response, literals);
    require(response == built.bytes && literals == built.literals);
    const FetchItems items = tarnwick::remote_detail::fetch_items(response, literals);
    // The builder's items are a third opinion, made without parsing. They would expose a mistake
    // that the reader and the second reading have in common.
    require(!items.malformed && same(items, built.items));
    check_items(response, literals, fill);
    return 0;
}
