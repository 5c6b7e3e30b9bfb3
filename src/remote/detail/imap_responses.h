// Reading a server's IMAP responses off a byte stream: what the pipelined
// fetch is built on, apart from the connection, so that the reading can be
// driven from any source of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/messages.h"

namespace tarnwick::remote_detail {

// A server line outside literals longer than this is no IMAP a reader can
// hold; the transfers refuse the same.
inline constexpr std::size_t kLongestLine = 1048576;

// Offset and length of each literal in a response.
using LiteralSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// The literal length a line segment announces at its end ("{N}" before its
// CR LF or LF), or false.
bool announced_literal(std::string_view segment, std::uint64_t& length);

// What a "{N}" that ends a line of a response is, by the grammar of the
// response's kind: the announcement of a literal where a string may stand
// (anywhere in a FETCH; a mailbox of LIST, LSUB and STATUS; a charset of a
// BADCHARSET code; any value of a response of another kind, NAMESPACE and
// ID among them, read by the generic syntax of atoms, strings and lists);
// text where only text stands (the resp-text of OK, NO, BAD, BYE, PREAUTH,
// a tagged completion and a continuation request, and the responses
// without strings: CAPABILITY, SEARCH, FLAGS, ENABLED, EXISTS, RECENT,
// EXPUNGE); and unreadable anywhere else, where nothing says whether bytes
// that are not lines follow.
enum class LiteralPlace { literal, text, unreadable };

// One response read by its kind's grammar a stretch at a time: the bytes
// from its start, or from just after a literal's bytes, through the LF of
// a line. It keeps where the reading stands between the stretches, so each
// byte outside the literals is read once.
class ResponseGrammar {
public:
    // A new response starts.
    void reset() { *this = ResponseGrammar(); }
    // `stretch` ends in "{N}" and its line end: what that "{N}" is. After
    // `literal`, the next stretch starts just after the literal's bytes.
    LiteralPlace announcement(std::string_view stretch);
    // `stretch` is the last of a response that held literals: whether the
    // response ends there as its grammar has it. (A FETCH is left to
    // fetch_items, which reads its items.)
    bool ends_well(std::string_view stretch);

    enum class Phase : unsigned char {
        start, text, fetch, resp_text, flags_open, flags, delimiter, mailbox, status_mailbox, values, charsets,
        charsets_end, broken
    };

private:
    enum class Stop { announcement, line_end, broken };
    Stop read(std::string_view stretch, bool& string_here);
    bool kind(std::string_view line, std::size_t& at);

    Phase phase_ = Phase::start;
    bool after_value_ = false;   // a value was just read: a space, ")" or the end comes next
    bool strings_ = true;        // the values of this phase may be strings
    std::uint64_t depth_ = 0;    // open parentheses of the values
    bool literal_taken_ = false;
};

// The place of a "{N}" that ends a response's first line.
LiteralPlace literal_place(std::string_view first_line);

// A literal announced where nothing can say whether it is one: the stream
// cannot be followed past it.
inline constexpr const char* kUnreadableLiteral = "IMAP server announced a literal in a response that holds none";
struct UnreadableLiteral : std::runtime_error {
    UnreadableLiteral() : std::runtime_error(kUnreadableLiteral) {}
};

// A response with literals whose bytes after one do not go on as its
// grammar has it: the literal's count was not the server's meaning, and
// what follows may be anything.
inline constexpr const char* kOutOfStepResponse = "IMAP response is malformed after a literal";
struct OutOfStepResponse : std::runtime_error {
    OutOfStepResponse() : std::runtime_error(kOutOfStepResponse) {}
};

// A literal announced over the reader's bound: none of its bytes are read,
// so the stream is out of step from here on.
struct OversizedLiteral : std::runtime_error {
    OversizedLiteral() : std::runtime_error(kLiteralTooLarge) {}
};

// A server's responses, one at a time, out of what has arrived: a response
// is a line with the literals it announces, read whole. `Source` is anything
// with `void receive(std::string& into)` that appends at least one byte or
// throws: the connection, or a test's bytes.
class ResponseReader {
public:
    explicit ResponseReader(std::size_t longest_line = kLongestLine,
                            std::uint64_t longest_literal = std::numeric_limits<std::uint64_t>::max())
        : longest_line_(longest_line), longest_literal_(longest_literal) {}

    // The next response's bytes, valid until the next call; `cap` bounds
    // them, and `longest_line` each of its lines outside the literals (its
    // LF not counted). A response that breaks a bound fails with the bound
    // its bytes break first, however they arrive; a literal announced over
    // `longest_literal` throws OversizedLiteral before any of it is read,
    // and `pending` then holds the response up to it. The literal spans are
    // offsets into the response.
    template <class Source>
    std::string_view next(Source& source, std::uint64_t cap, LiteralSpans& literals) {
        literals.clear();
        set_aside_ = false;
        std::size_t scan = at_;  // where the line goes on
        for (;;) {
            std::size_t lf = in_.find('\n', scan);
            while (lf == std::string::npos) {
                check_bounds(scan, in_.size(), in_.size(), cap);
                // Only the new bytes are searched: a line that trickles in a
                // byte at a time is still read in one pass.
                const std::size_t searched = in_.size();
                const std::size_t shift = more(source, cap);
                scan -= shift;
                lf = in_.find('\n', searched - shift);
            }
            check_bounds(scan, lf, lf + 1, cap);
            std::uint64_t literal = 0;
            const std::string_view stretch = std::string_view(in_).substr(scan, lf + 1 - scan);
            if (scan == at_) grammar_.reset();
            bool ends = !announced_literal(stretch, literal);
            // Whether a "{N}" is a literal is the grammar's, read from the
            // response's start: a string may stand there, or only text.
            if (!ends) {
                const LiteralPlace place = grammar_.announcement(stretch);
                if (place == LiteralPlace::unreadable) {
                    at_ = lf + 1;
                    throw UnreadableLiteral();
                }
                ends = place == LiteralPlace::text;
            } else if (scan != at_ && !grammar_.ends_well(stretch)) {
                at_ = lf + 1;
                throw OutOfStepResponse();
            }
            if (ends) {
                const std::string_view response = std::string_view(in_).substr(at_, lf + 1 - at_);
                at_ = lf + 1;
                return response;
            }
            // The literal's bytes are data: no line ends inside them, and the
            // line goes on after them.
            std::size_t start = lf + 1;
            if (literal > longest_literal_) {
                pending_end_ = start;
                throw OversizedLiteral();
            }
            // The spans are held beside the response and may cost no more
            // than it may: a stream of "{0}" lines would otherwise cost four
            // times the cap.
            if (literals.size() >= cap / sizeof(LiteralSpans::value_type)) throw std::runtime_error(kResponseTooLarge);
            if (literal > cap || start - at_ > cap - literal) throw std::runtime_error(kResponseTooLarge);
            if (gate_) {
                const LiteralTaking taking = gate_(std::string_view(in_).substr(at_, start - at_), literals, literal);
                if (taking.way != LiteralTaking::Way::keep) {
                    set_aside(source, start, literal, taking.way == LiteralTaking::Way::divert ? taking.into : nullptr);
                    literals.emplace_back(start - at_, 0);
                    scan = start;
                    continue;
                }
            }
            while (in_.size() - start < literal) start -= more(source, cap);
            literals.emplace_back(start - at_, static_cast<std::size_t>(literal));
            scan = start + static_cast<std::size_t>(literal);
        }
    }

    // The same into `response`.
    template <class Source>
    void next(Source& source, std::uint64_t cap, std::string& response, LiteralSpans& literals) {
        response.assign(next(source, cap, literals));
    }

    // Bytes that arrived while commands were being sent.
    std::string& arrivals() { return in_; }

    // The response that announced an oversized literal, up to the literal.
    std::string_view pending() const { return std::string_view(in_).substr(at_, pending_end_ - at_); }

    // What becomes of a literal's bytes: kept in the response, dropped as
    // they arrive, or moved as they arrive into a string of the caller's.
    struct LiteralTaking {
        enum class Way { keep, drop, divert };
        Way way = Way::keep;
        std::string* into = nullptr;
    };
    // Asked at each literal's announcement, with the response up to its
    // data, the literals before it and its length. A literal not kept has
    // an empty span in the response, and `set_aside` is then true for it.
    // None: every literal is kept.
    using LiteralGate = std::function<LiteralTaking(std::string_view, const LiteralSpans&, std::uint64_t)>;
    void set_literal_gate(LiteralGate gate) { gate_ = std::move(gate); }
    LiteralGate take_literal_gate() { return std::exchange(gate_, nullptr); }
    bool set_aside() const { return set_aside_; }

    // The bounds from the next response on.
    void set_longest_line(std::size_t longest_line) { longest_line_ = longest_line; }
    void set_longest_literal(std::uint64_t longest_literal) { longest_literal_ = longest_literal; }

    // Gives back what a large response made the buffer grow to, keeping the
    // bytes not read yet.
    void release_spare() {
        if (in_.capacity() - (in_.size() - at_) <= kLongestLine) return;
        std::string kept(in_, at_);
        in_.swap(kept);
        at_ = 0;
    }

private:
    // The line from `scan` holds no LF before `line_end`, and the response
    // runs at least to `response_end`: the bound these bytes break first.
    void check_bounds(std::size_t scan, std::size_t line_end, std::size_t response_end, std::uint64_t cap) const {
        const bool line_over = line_end - scan > longest_line_;
        const bool cap_over = response_end - at_ > cap;
        if (line_over && (!cap_over || longest_line_ <= cap - (scan - at_))) throw std::runtime_error(kLineTooLong);
        if (cap_over) throw std::runtime_error(kResponseTooLarge);
    }

    // Drops what earlier responses used, then reads at least one more byte;
    // the response so far must stay under `cap`. Returns how far the bytes
    // moved.
    template <class Source>
    std::size_t more(Source& source, std::uint64_t cap) {
        if (in_.size() - at_ > cap) throw std::runtime_error(kResponseTooLarge);
        const std::size_t shift = at_;
        if (shift != 0) {
            in_.erase(0, shift);
            at_ = 0;
        }
        source.receive(in_);
        return shift;
    }

    // Takes the `length` bytes of a literal from `start` on as they come,
    // into `into` (replacing what it held) or nowhere; the buffer never
    // holds more of them than one read brings.
    template <class Source>
    void set_aside(Source& source, std::size_t start, std::uint64_t length, std::string* into) {
        set_aside_ = true;
        if (into != nullptr) {
            into->clear();
            into->reserve(static_cast<std::size_t>(length));
        }
        std::size_t from = start;
        for (;;) {
            const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(length, in_.size() - from));
            if (into != nullptr) into->append(in_, from, here);
            in_.erase(from, here);
            length -= here;
            if (length == 0) return;
            from = in_.size();
            source.receive(in_);
        }
    }

    std::string in_;
    std::size_t at_ = 0;
    ResponseGrammar grammar_;
    LiteralGate gate_;
    bool set_aside_ = false;
    std::size_t pending_end_ = 0;
    std::size_t longest_line_;
    std::uint64_t longest_literal_;
};

// What a FETCH response says, read by IMAP's grammar: the UID it names,
// the metadata items, and each BODY[] or BODY[]<origin> item (the body
// sections a fetch of the message asks for; any other section is an item
// nobody asked for) with its value, in the order given. Nothing a quoted
// string or a literal holds is ever taken for an item, and the flags are
// only the words of the FLAGS list.
struct FetchItems {
    bool fetch = false;  // "* N FETCH": the rest is read as one
    bool uid_known = false;
    std::uint64_t uid = 0;
    // A body section's value: a literal (its place among the response's
    // literals), NIL, a quoted string (its bytes in `quoted`), or none at
    // all (a bare BODY[] that ends the list, which only a range may mean).
    enum class Value { none, literal, nil, quoted };
    struct Body {
        bool ranged = false;
        std::uint64_t offset = 0;
        Value value = Value::none;
        std::size_t literal = 0;
        std::string quoted{};
    };
    std::vector<Body> bodies;
    bool flags_known = false;
    std::vector<std::string> flags;  // the words of the FLAGS list
    bool internal_date_known = false;
    std::string internal_date;       // INTERNALDATE's string, unquoted
    bool size_known = false;
    std::string size;                // RFC822.SIZE's number as sent
    // The response does not parse (the text says where, or that an item
    // came twice with different values); what was read before stands.
    const char* malformed = nullptr;
    // It broke after a literal: the literal's count ran past its answer or
    // fell short of it, so the stream is out of step from here on.
    bool out_of_step = false;
    // Read as a prefix that ends where a literal's bytes are to come: that
    // literal is the last body's value.
    bool pending_body = false;
};

// Reads "* N FETCH (...)" as the grammar has it; any other response is no
// FETCH. With `prefix` the response ends just before a literal's bytes.
FetchItems fetch_items(std::string_view response, const LiteralSpans& literals, bool prefix = false);

}  // namespace tarnwick::remote_detail
