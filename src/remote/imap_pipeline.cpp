// Several messages' commands in flight on one connection. The server answers
// commands in the order they were sent, so the answers are read in that
// order and each goes to the message that asked; a message is handed over
// once its last answer is in, and the messages leave in listing order.
#include "remote/detail/imap_pipeline.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/decimal.h"
#include "remote/detail/imap_responses.h"
#include "remote/detail/imap_search.h"
#include "remote/detail/raw_connection.h"
#include "remote/detail/transfer_sinks.h"

namespace tarnwick::remote_detail {

namespace {

// Calls `take` with each line of `answer` that a transfer delivers: those of
// untagged responses ("* "), without their LF and cut at a NUL.
template <class Take>
void for_each_untagged_line(std::string_view answer, Take&& take) {
    std::size_t start = 0;
    while (start < answer.size()) {
        const std::size_t lf = answer.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? answer.size() : lf;
        const std::string_view line = answer.substr(start, end - start);
        if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') take(line.substr(0, line.find('\0')));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
}

// Messages with commands in flight at once: enough that the server always
// has the next command when it finishes one.
constexpr std::size_t kMessagesInFlight = 8;
// The bytes the answers of messages beyond the one in hand may bring (their
// bodies by their size hints) and hold once they are in, whatever item
// holds them; the message in hand is always fetched, however large. A body
// whose literal, or a metadata answer that, turns out larger than this
// leaves room for is not kept: it is asked for again once there is room,
// or once it is the message in hand.
constexpr std::uint64_t kBodyBytesInFlight = 16ULL << 20;
// The largest piece of a message one FETCH asks for: read in ranges, a
// large literal never rests on one answer's bytes alone.
constexpr std::uint64_t kFetchRangeBytes = 262144;
// A literal this large goes straight from the connection into its
// command's bytes, rather than through the answer and a copy.
constexpr std::uint64_t kDivertedLiteralBytes = 65536;
// The literals of one response the literal gate looks at.
constexpr std::size_t kLiteralsLookedAt = 4;
// Ranges of one message asked for ahead of those answered.
constexpr std::size_t kRangesAhead = 4;
constexpr std::size_t kNoRange = static_cast<std::size_t>(-1);

// A literal whose answer does not go on after it as IMAP's grammar has it.
constexpr const char* kOutOfStepLiteral = "IMAP FETCH response is malformed after a literal";

// The transcript a transfer keeps of an answer: each line behind "S: ",
// cut at 1 MiB, an echoed secret masked.
std::string transcript_of(std::string_view answer, const RemoteOptions& options) {
    TranscriptSink sink;
    std::size_t start = 0;
    while (start < answer.size()) {
        const std::size_t lf = answer.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? answer.size() : lf + 1;
        append_transcript(sink, "S: ", answer.substr(start, end - start));
        start = end;
    }
    mask_remote_secrets(sink.transcript, options);
    return std::move(sink.transcript);
}

// A message goes through these in order; verify is the whole message read
// once more after ranges that ended before its size hint.
enum class Stage { unsent, metadata, body_wanted, body, verify_wanted, verify, finished };
enum class Kind { metadata, whole, range };

struct Flight {
    SourceRecord record;
    std::uint64_t uid = 0;
    Stage stage = Stage::unsent;
    bool size_known = false;
    std::uint64_t size = 0;        // RFC822.SIZE, a hint
    std::uint64_t charged = 0;     // body bytes counted against the budget
    std::uint64_t held = 0;        // metadata bytes counted against it
    std::size_t answers_due = 0;   // commands sent and not yet answered
    bool failed = false;
    bool fetched_again = false;    // after a lost connection; once at most
    // Its body's literal came larger than the budget had room for, and was
    // left unread: it is asked for again with this length as its size.
    bool deferred = false;
    std::uint64_t announced = 0;
    // Its metadata answer came larger than the budget had room for, and
    // was let go: it is asked for again when there is room for this many
    // bytes, or once the message is in hand.
    std::uint64_t metadata_announced = 0;
    // What the metadata answer gave, which the record takes when the
    // message is settled, after the entries it was made with.
    std::vector<std::string> flags;
    std::vector<NameValue> metadata;
    // A message read in ranges: each range's bytes in their place, how many
    // were asked for and answered, and the first that came back short (the
    // message ends in it) and where.
    bool ranged = false;
    std::string raw;
    std::size_t ranges_asked = 0;
    std::size_t ranges_done = 0;
    std::size_t first_short = kNoRange;
    std::uint64_t end = 0;

    bool done() const { return stage == Stage::finished && answers_due == 0; }
};

struct Command {
    Flight* flight;
    Kind kind;
    std::string tag;
    std::size_t range = 0;     // a range's place in the message
    std::uint64_t offset = 0;  // a range's first byte
    bool verify = false;       // the whole message after its ranges
    // A FETCH response of this command arrived whole.
    bool answered = false;
    bool overflow = false;
    // A metadata answer the budget had no room for beside the message in
    // hand, of this many bytes: let go, and asked for again.
    std::uint64_t let_go = 0;
    // The metadata command's responses as received, and their items, each
    // from the first response that has it.
    std::string answer{};
    FetchItems items{};
    // A body's value: its bytes and whether it was a literal (or an empty
    // string or NIL), and a literal the reader did not keep in the answer:
    // moved straight into `bytes`, or left unread as over what may be asked
    // (`too_large`) or as more than the budget had room for beside the
    // message in hand (`deferred`, at `deferred_length`).
    std::string bytes{};
    FetchItems::Value value = FetchItems::Value::none;
    enum class Aside { none, diverted, too_large, deferred };
    Aside aside = Aside::none;
    std::uint64_t deferred_length = 0;
};

}  // namespace

bool announced_literal(std::string_view segment, std::uint64_t& length) {
    if (!segment.empty() && segment.back() == '\n') segment.remove_suffix(1);
    if (!segment.empty() && segment.back() == '\r') segment.remove_suffix(1);
    if (segment.empty() || segment.back() != '}') return false;
    segment.remove_suffix(1);
    const std::size_t open = segment.rfind('{');
    if (open == std::string_view::npos) return false;
    return parse_decimal_u64(segment.substr(open + 1), length);
}

namespace {

// Whether `atom` is the item name `lower`, letters compared without case.
bool same_word(std::string_view atom, std::string_view lower) {
    if (atom.size() != lower.size()) return false;
    for (std::size_t i = 0; i < atom.size(); ++i) {
        if (ascii_lower_byte(static_cast<unsigned char>(atom[i])) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

// A quoted string's content from just after its opening quote up to
// `limit`, its escapes undone; `at` ends after the closing quote.
std::string unquote(std::string_view text, std::size_t& at, std::size_t limit) {
    std::string value;
    while (at < limit && text[at] != '"') {
        if (text[at] == '\\' && at + 1 < limit) ++at;
        value += text[at++];
    }
    at = std::min(at + 1, limit);
    return value;
}

// Whether `atom` is the body section the fetch asks for, BODY[] alone or
// with an origin (`ranged`, from `offset`). Any other section (HEADER,
// TEXT, a part) is an item the fetch did not ask for.
bool asked_section(std::string_view atom, bool& ranged, std::uint64_t& offset) {
    ranged = false;
    if (atom.size() < 6 || !same_word(atom.substr(0, 6), "body[]")) return false;
    const std::string_view origin = atom.substr(6);
    if (origin.empty()) return true;
    if (origin.size() < 3 || origin.front() != '<' || origin.back() != '>') return false;
    ranged = parse_decimal_u64(origin.substr(1, origin.size() - 2), offset);
    return ranged;
}

// Whether the response goes on after a literal that ends at `at`, inside
// lists `depth` deep, as IMAP's grammar has it: a space and, at the top,
// the next item's name; or the list's end, which at the top is the
// response's end too.
bool goes_on_after_literal(std::string_view response, std::size_t at, int depth) {
    if (at >= response.size()) return false;
    if (response[at] == ' ') {
        if (depth > 1) return true;
        const unsigned char next = at + 1 < response.size() ? static_cast<unsigned char>(response[at + 1]) : 0;
        return ascii_lower_byte(next) >= 'a' && ascii_lower_byte(next) <= 'z';
    }
    if (response[at] != ')') return false;
    if (depth > 1) return true;
    const std::string_view rest = response.substr(at + 1);
    return rest == "\r\n" || rest == "\n";
}

}  // namespace

FetchItems fetch_items(std::string_view response, const LiteralSpans& literals) {
    FetchItems items;
    std::size_t at = 2;
    while (at < response.size() && response[at] >= '0' && response[at] <= '9') ++at;
    if (at == 2 || response.substr(at, 8) != " FETCH (") return items;
    items.fetch = true;
    at += 8;
    // The item whose value the next token at the top level is; a body's
    // value may be a literal, announced by a "{N}" token before it.
    enum class Expect { name, uid, size, date, flags, body, body_literal };
    Expect expect = Expect::name;
    int depth = 1;
    bool in_flags = false;
    std::size_t next_literal = 0;
    const auto value_taken = [&] { expect = Expect::name; };
    while (at < response.size() && depth > 0) {
        if (next_literal < literals.size() && at == literals[next_literal].first) {
            if (depth == 1 && (expect == Expect::body || expect == Expect::body_literal)) {
                items.body_value = FetchItems::Value::literal;
                items.body_literal = next_literal;
            }
            at += literals[next_literal].second;
            ++next_literal;
            value_taken();
            if (!goes_on_after_literal(response, at, depth)) items.out_of_step = true;
            continue;
        }
        // Nothing before a literal runs into it: a quoted string or a
        // section left open ends where the line announcing the literal
        // does, so what a literal holds never decides what the items are.
        const std::size_t limit = next_literal < literals.size() ? literals[next_literal].first : response.size();
        const char c = response[at];
        if (c == '"') {
            ++at;
            std::string value = unquote(response, at, limit);
            if (depth == 1 && expect == Expect::date) {
                items.internal_date_known = true;
                items.internal_date = std::move(value);
            } else if (depth == 1 && expect == Expect::body) {
                items.body_value = value.empty() ? FetchItems::Value::empty : FetchItems::Value::other;
            }
            if (depth == 1) value_taken();
            continue;
        }
        if (c == '(') {
            if (depth == 1 && expect == Expect::flags) in_flags = true;
            if (depth == 1) {
                if (expect == Expect::body) items.body_value = FetchItems::Value::other;
                value_taken();
            }
            ++depth;
            ++at;
            continue;
        }
        if (c == ')') {
            --depth;
            if (depth == 1) in_flags = false;
            ++at;
            continue;
        }
        if (c == ' ' || c == '\r' || c == '\n') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < response.size() && response[end] != ' ' && response[end] != '(' && response[end] != ')' &&
               response[end] != '\r' && response[end] != '\n' && response[end] != '"') {
            // A section's brackets hold what they hold: BODY[HEADER.FIELDS (A B)].
            if (response[end] == '[') {
                const std::size_t close = response.substr(0, limit).find(']', end);
                if (close == std::string_view::npos) {
                    end = limit;
                    break;
                }
                end = close;
            }
            ++end;
        }
        const std::string_view atom = response.substr(at, end - at);
        at = end;
        if (in_flags && depth == 2) {
            items.flags.emplace_back(atom);
            continue;
        }
        if (depth != 1) continue;
        switch (expect) {
            case Expect::uid:
                items.uid_known = parse_decimal_u64(atom, items.uid);
                value_taken();
                continue;
            case Expect::size:
                items.size_known = true;
                items.size = atom;
                value_taken();
                continue;
            case Expect::date:
                items.internal_date_known = true;
                items.internal_date = atom;
                value_taken();
                continue;
            case Expect::body: {
                std::uint64_t length = 0;
                if (atom.size() >= 3 && atom.front() == '{' && atom.back() == '}' &&
                    parse_decimal_u64(atom.substr(1, atom.size() - 2), length)) {
                    expect = Expect::body_literal;
                    continue;
                }
                items.body_value = same_word(atom, "nil") ? FetchItems::Value::empty : FetchItems::Value::other;
                value_taken();
                continue;
            }
            case Expect::flags:
            case Expect::body_literal:
                // Not the value the item takes: the item has none.
                value_taken();
                break;
            case Expect::name:
                break;
        }
        if (same_word(atom, "uid")) {
            expect = Expect::uid;
        } else if (same_word(atom, "flags")) {
            expect = items.flags_known ? Expect::name : Expect::flags;
            items.flags_known = true;
        } else if (same_word(atom, "rfc822.size")) {
            if (!items.size_known) expect = Expect::size;
        } else if (same_word(atom, "internaldate")) {
            if (!items.internal_date_known) expect = Expect::date;
        } else if (bool ranged = false; asked_section(atom, ranged, items.offset)) {
            // The last body of a response is its value, as the last
            // complete one of the message's answers is.
            items.body = true;
            items.ranged = ranged;
            items.body_value = FetchItems::Value::none;
            expect = Expect::body;
        }
    }
    return items;
}

class ImapPipeline::Impl {
public:
    Impl(const RemoteOptions& options, const std::string& server_url)
        : options_(options), server_url_(server_url), cap_(server_response_cap(options.max_response_bytes)) {}

    RemoteResponse exchange(const std::string& command) {
        const Alone alone(*this, command);
        // Alone on the connection, every response until the completion is
        // this command's.
        std::string answer;
        for (;;) {
            const std::string_view text = reader_->next(*connection_, cap_, literals_);
            if (answer.size() > cap_ - std::min<std::uint64_t>(cap_, text.size())) {
                throw std::runtime_error(kResponseTooLarge);
            }
            answer += text;
            if (alone.completed(text)) break;
        }
        RemoteResponse response;
        response.body = untagged_lines(answer);
        if (response.body.size() > options_.max_response_bytes) throw std::runtime_error(kResponseTooLarge);
        response.transcript = transcript_of(answer, options_);
        response.server_response = std::move(answer);
        return response;
    }

    std::vector<std::uint32_t> search(const std::string& command) {
        std::vector<std::uint32_t> uids;
        {
            const Alone alone(*this, command);
            // The answer is read where it arrived, each line once: the lines
            // a transfer would deliver (those of untagged responses) count
            // against the limit, and the UIDs are taken off them.
            std::uint64_t delivered = 0;
            for (;;) {
                const std::string_view text = reader_->next(*connection_, cap_, literals_);
                if (alone.completed(text)) break;
                for_each_untagged_line(text, [&](std::string_view line) {
                    delivered += line.size() + 1;
                    if (delivered > options_.max_response_bytes) throw std::runtime_error(kResponseTooLarge);
                    if (line.back() == '\r') line.remove_suffix(1);
                    append_search_uids(line, "* search", uids);
                });
            }
        }
        reader_->release_spare();
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        return uids;
    }

    void fetch(const std::string& examine, const NextImapMessage& next, const DeliverRecord& deliver) {
        examine_ = &examine;
        bool more = true;
        for (;;) {
            while (!flights_.empty() && flights_.front().done()) {
                Flight& front = flights_.front();
                budget_ -= front.charged + front.held;
                SourceRecord record = std::move(front.record);
                flights_.pop_front();
                if (!deliver(std::move(record))) return;
            }
            while (more && flights_.size() < kMessagesInFlight) {
                Flight flight;
                more = next(flight.record, flight.uid);
                if (more) flights_.push_back(std::move(flight));
            }
            if (flights_.empty()) return;
            bool connecting = false;
            try {
                connecting = !connection_;
                connect();
                connecting = false;
                send_due();
                if (awaited_.empty()) throw std::logic_error("IMAP pipeline has no command in flight");
                // Each command's answer may take the transfer time from when
                // it is the oldest awaited, as if it were sent alone.
                if (awaited_.front().tag != waited_tag_) {
                    waited_tag_ = awaited_.front().tag;
                    connection_->begin_wait();
                }
                read_response();
            } catch (const std::exception& failure) {
                // A connection that cannot be opened costs the message it
                // would have fetched first, and so does a failure with no
                // command in flight, so that the run always goes on.
                lose_connection(failure.what(), connecting || awaited_.empty() ? first_unfinished() : nullptr);
            }
        }
    }

private:
    std::string tag() { return "T" + std::to_string(++tags_); }

    // One command sent alone on the connection (opened first if there is
    // none). The SEARCH answer of a large folder is one line of several MiB:
    // while it is answered, the response cap alone bounds its lines and
    // literals, and the messages' bounds come back after it.
    class Alone {
    public:
        Alone(Impl& impl, const std::string& command) : impl_(impl) {
            if (!impl.connection_) {
                impl.connection_ = std::make_unique<RawConnection>(impl.options_, impl.server_url_);
                // A message's literal that its answer cannot hold fails the
                // message as a literal over the limit does.
                impl.reader_ = std::make_unique<ResponseReader>(kLongestLine, impl.cap_);
                impl.reader_->set_literal_gate([&impl](std::string_view so_far, const LiteralSpans& literals,
                                                       std::uint64_t length) {
                    return impl.take_literal(so_far, literals, length);
                });
            }
            tag_ = impl.tag();
            impl.connection_->send(tag_ + " " + command + "\r\n", impl.reader_->arrivals());
            impl.connection_->begin_wait();
            reader_ = impl.reader_.get();
            // Whatever its size, an answer over the cap is one over the
            // limit, not a line the reader cannot hold.
            reader_->set_longest_line(SIZE_MAX);
            reader_->set_longest_literal(std::numeric_limits<std::uint64_t>::max());
            gate_ = reader_->take_literal_gate();
        }
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;
        ~Alone() {
            reader_->set_longest_line(kLongestLine);
            reader_->set_longest_literal(impl_.cap_);
            reader_->set_literal_gate(std::move(gate_));
        }

        // Whether `response` is the command's completion; a completion that
        // is not OK throws the transfer's refusal.
        bool completed(std::string_view response) const {
            if (response.size() <= tag_.size() || response.substr(0, tag_.size()) != tag_ || response[tag_.size()] != ' ') {
                return false;
            }
            if (response.substr(tag_.size() + 1, 2) != "OK") throw std::runtime_error(refused_command_text());
            return true;
        }

    private:
        Impl& impl_;
        ResponseReader* reader_ = nullptr;
        ResponseReader::LiteralGate gate_;
        std::string tag_;
    };

    void connect() {
        if (connection_) return;
        // The folder is opened read-only for this connection, and the
        // messages' commands wait for it: what they read depends on it.
        exchange(*examine_);
    }

    // The bytes held answers may still bring beside the message in hand.
    std::uint64_t room_beside() const { return kBodyBytesInFlight - std::min(budget_, kBodyBytesInFlight); }

    Flight* first_unfinished() {
        for (Flight& flight : flights_) {
            if (flight.stage != Stage::finished) return &flight;
        }
        return nullptr;
    }

    // Sends the metadata FETCH of every message not asked yet and the body
    // FETCH of every message whose metadata is in, while the body budget
    // allows (the message in hand always). Messages fetched again after a
    // lost connection go one at a time, each alone on the connection, so
    // that a loss while one is in flight is that one's.
    void send_due() {
        const bool one_at_a_time = std::any_of(flights_.begin(), flights_.end(), [](const Flight& flight) {
            return flight.fetched_again && flight.stage != Stage::finished;
        });
        for (Flight& flight : flights_) {
            if (flight.stage == Stage::finished) continue;
            const bool in_hand = &flight == &flights_.front();
            const std::uint64_t room = room_beside();
            if (flight.stage == Stage::unsent) {
                // A metadata answer let go for want of room waits for room
                // as large as it was, or for its message to be in hand.
                if (!in_hand && flight.metadata_announced > room) {
                    if (one_at_a_time) break;
                    continue;
                }
                Command command{&flight, Kind::metadata, tag()};
                outgoing_ += command.tag + " UID FETCH " + std::to_string(flight.uid) +
                             " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\r\n";
                awaited_.push_back(std::move(command));
                flight.stage = Stage::metadata;
                ++flight.answers_due;
            } else if (flight.stage == Stage::body_wanted) {
                // What the body may bring, by its hint: a message without one
                // is charged one range, and the literal gate holds it to the
                // budget whatever it brings.
                const std::uint64_t hint = flight.deferred ? flight.announced
                                           : flight.size_known ? flight.size
                                                               : kFetchRangeBytes;
                const std::uint64_t bytes = std::min(hint, options_.max_response_bytes);
                if (!in_hand && bytes > room) {
                    if (one_at_a_time) break;
                    continue;
                }
                flight.charged = bytes;
                budget_ += bytes;
                ask_body(flight, in_hand);
            } else if (flight.stage == Stage::body && flight.ranged) {
                ask_ranges(flight, in_hand);
            } else if (flight.stage == Stage::verify_wanted) {
                Command command{&flight, Kind::whole, tag()};
                command.verify = true;
                outgoing_ += command.tag + " UID FETCH " + std::to_string(flight.uid) + " (BODY.PEEK[])\r\n";
                awaited_.push_back(std::move(command));
                flight.stage = Stage::verify;
                ++flight.answers_due;
            }
            if (one_at_a_time) break;
        }
        if (!outgoing_.empty()) {
            connection_->send(outgoing_, reader_->arrivals());
            outgoing_.clear();
        }
    }

    void ask_body(Flight& flight, bool in_hand) {
        flight.stage = Stage::body;
        if (!flight.size_known || flight.size <= kFetchRangeBytes) {
            Command command{&flight, Kind::whole, tag()};
            outgoing_ += command.tag + " UID FETCH " + std::to_string(flight.uid) + " (BODY.PEEK[])\r\n";
            awaited_.push_back(std::move(command));
            ++flight.answers_due;
            return;
        }
        // RFC822.SIZE is a hint: some servers give an approximate size, and
        // the limit holds for the bytes that come back, not for the size.
        // A few ranges go out ahead of those answered, and the message ends
        // in the first that comes back short or empty.
        flight.ranged = true;
        if (flight.size <= options_.max_response_bytes) flight.raw.reserve(static_cast<std::size_t>(flight.size));
        ask_ranges(flight, in_hand);
    }

    // Asks for the next ranges while the message may go on: a few ahead,
    // none past the limit's, and beside the message in hand none past what
    // the message was charged.
    void ask_ranges(Flight& flight, bool in_hand) {
        while (flight.first_short == kNoRange && flight.ranges_asked - flight.ranges_done < kRangesAhead) {
            const std::uint64_t offset = static_cast<std::uint64_t>(flight.ranges_asked) * kFetchRangeBytes;
            if (offset > options_.max_response_bytes || (!in_hand && offset >= flight.charged)) return;
            Command command{&flight, Kind::range, tag(), flight.ranges_asked++, offset};
            outgoing_ += command.tag + " UID FETCH " + std::to_string(flight.uid) + " (BODY.PEEK[]<" +
                         std::to_string(offset) + "." + std::to_string(kFetchRangeBytes) + ">)\r\n";
            awaited_.push_back(std::move(command));
            ++flight.answers_due;
        }
    }

    // What becomes of a body's literal now announced: one over what was
    // asked for is not read into memory, nor one beside the message in hand
    // that the budget has no room for; a large one goes straight to its
    // command rather than through the answer.
    ResponseReader::LiteralTaking take_literal(std::string_view so_far, const LiteralSpans& literals,
                                               std::uint64_t length) {
        using Taking = ResponseReader::LiteralTaking;
        if (so_far.size() < 2 || so_far[0] != '*' || so_far[1] != ' ') return {};
        // Only a literal right after a body section is a body's, and only
        // the first few literals of a response are looked at: the response
        // so far is read again for each, and a server's answer may hold
        // millions of literals.
        if (literals.size() >= kLiteralsLookedAt) return {};
        const std::size_t open = so_far.rfind('{');
        const std::size_t item = open == std::string_view::npos || open < 2 ? std::string_view::npos
                                                                              : so_far.find_last_of(" (", open - 2);
        if (item == std::string_view::npos || !same_word(so_far.substr(item + 1, 5), "body[")) return {};
        const FetchItems items = fetch_items(so_far, literals);
        if (!items.body || items.body_value != FetchItems::Value::none) return {};
        Command* const command = command_for(items);
        if (command == nullptr || command->kind == Kind::metadata) return {};
        command->aside = Command::Aside::none;
        const std::uint64_t most = command->kind == Kind::range ? kFetchRangeBytes : options_.max_response_bytes;
        if (length > most) {
            command->aside = Command::Aside::too_large;
            return {Taking::Way::drop};
        }
        Flight& flight = *command->flight;
        if (command->kind == Kind::whole && &flight != &flights_.front() && length > flight.charged) {
            const std::uint64_t others = budget_ - flight.charged;
            if (length > kBodyBytesInFlight || others > kBodyBytesInFlight - length) {
                command->aside = Command::Aside::deferred;
                command->deferred_length = length;
                return {Taking::Way::drop};
            }
            budget_ = others + length;
            flight.charged = length;
        }
        if (length < kDivertedLiteralBytes) return {};
        command->aside = Command::Aside::diverted;
        return {Taking::Way::divert, &command->bytes};
    }

    // Reads one response: a FETCH goes to the command that asked for it (the
    // server may answer commands in flight together, interleaved), a tagged
    // completion completes its command, and anything else (news of the
    // folder) is not any command's.
    void read_response() {
        std::string_view text;
        try {
            text = reader_->next(*connection_, cap_, literals_);
        } catch (const OversizedLiteral& failure) {
            // Its bytes cannot be read past, so the connection goes; the
            // message whose answer announced it is the one that fails (an
            // answer that names none is a loss like any other).
            Command* const command = command_for(fetch_items(reader_->pending(), literals_));
            lose_connection(failure.what(), command ? command->flight : nullptr);
            return;
        }
        if (text.size() >= 2 && text[0] == '*' && text[1] == ' ') {
            FetchItems items = fetch_items(text, literals_);
            Command* const command = command_for(items);
            if (items.out_of_step) {
                // A literal's count that does not end where its answer
                // does: whatever follows may be another answer's bytes, so
                // nothing more is read on this connection. The message
                // whose answer it was fails; the others are asked again.
                Flight* owner = command != nullptr ? command->flight : nullptr;
                if (owner == nullptr && items.uid_known) {
                    const auto named = std::find_if(awaited_.begin(), awaited_.end(),
                                                    [&](const Command& c) { return c.flight->uid == items.uid; });
                    if (named != awaited_.end()) owner = named->flight;
                }
                lose_connection(kOutOfStepLiteral, owner);
                return;
            }
            if (command != nullptr) take_response(*command, text, std::move(items));
            return;
        }
        const std::string_view tag = text.substr(0, text.find(' '));
        for (auto it = awaited_.begin(); it != awaited_.end(); ++it) {
            if (it->tag != tag) continue;
            Command command = std::move(*it);
            awaited_.erase(it);
            complete(command, text.size() > tag.size() + 2 && text.substr(tag.size() + 1, 2) == "OK");
            return;
        }
    }

    // The command an untagged FETCH response answers (its UID and whether
    // it carries a body, and which range), or null.
    Command* command_for(const FetchItems& items) {
        if (!items.fetch || !items.uid_known) return nullptr;
        for (Command& command : awaited_) {
            if (command.flight->uid != items.uid) continue;
            const bool match = command.kind == Kind::metadata ? !items.body
                               : command.kind == Kind::whole  ? items.body && !items.ranged
                                                              : items.body && items.ranged && items.offset == command.offset;
            if (match) return &command;
        }
        return nullptr;
    }

    // Takes what one FETCH response gives its command, read off its items
    // once: the metadata's first of each item, a body's value.
    void take_response(Command& command, std::string_view text, FetchItems&& items) {
        command.answered = true;
        if (command.kind == Kind::metadata) {
            Flight& flight = *command.flight;
            if (command.let_go != 0) {
                command.let_go += text.size();
                return;
            }
            if (text.size() > cap_ - std::min<std::uint64_t>(cap_, command.answer.size())) {
                command.overflow = true;
                return;
            }
            // Held answers count against the budget whatever item holds
            // their bytes; beside the message in hand, one with no room is
            // let go and asked for again.
            if (&flight != &flights_.front() && text.size() > room_beside()) {
                command.let_go = command.answer.size() + text.size();
                budget_ -= flight.held;
                flight.held = 0;
                std::string().swap(command.answer);
                return;
            }
            budget_ += text.size();
            flight.held += text.size();
            command.answer += text;
            FetchItems& kept = command.items;
            if (!kept.flags_known && items.flags_known) {
                kept.flags_known = true;
                kept.flags = std::move(items.flags);
            }
            if (!kept.internal_date_known && items.internal_date_known) {
                kept.internal_date_known = true;
                kept.internal_date = std::move(items.internal_date);
            }
            if (!kept.size_known && items.size_known) {
                kept.size_known = true;
                kept.size = std::move(items.size);
            }
            return;
        }
        command.value = items.body_value;
        if (command.value != FetchItems::Value::literal) {
            command.bytes.clear();
            command.aside = Command::Aside::none;
        } else if (!reader_->set_aside()) {
            const auto [at, length] = literals_[items.body_literal];
            command.bytes.assign(text.substr(at, length));
            command.aside = Command::Aside::none;
        }
    }

    void complete(Command& command, bool ok) {
        Flight& flight = *command.flight;
        --flight.answers_due;
        if (command.kind == Kind::range) ++flight.ranges_done;
        if (flight.failed) return;
        try {
            if (!ok) throw std::runtime_error(refused_command_text());
            if (command.overflow) throw std::runtime_error(kResponseTooLarge);
            if (command.let_go != 0) {
                flight.metadata_announced = command.let_go;
                flight.stage = Stage::unsent;
                return;
            }
            if (command.kind == Kind::metadata) {
                take_metadata(flight, command);
            } else if (command.kind == Kind::whole) {
                take_whole(flight, command);
            } else {
                take_range(flight, command);
            }
        } catch (const std::exception& failure) {
            fail(flight, failure.what());
        }
    }

    void take_metadata(Flight& flight, Command& command) {
        // What a transfer of this command would have delivered: its
        // untagged lines.
        std::string body = untagged_lines(command.answer);
        if (body.size() > options_.max_response_bytes) throw std::runtime_error(kResponseTooLarge);
        FetchItems& items = command.items;
        flight.size_known = parse_decimal_u64(items.size, flight.size);
        if (!items.internal_date.empty()) flight.metadata.push_back({"internal_date", std::move(items.internal_date)});
        if (!items.size.empty()) flight.metadata.push_back({"rfc822_size", std::move(items.size)});
        flight.flags = std::move(items.flags);
        flight.metadata.push_back({"imap_fetch_metadata", std::move(body)});
        flight.stage = Stage::body_wanted;
    }

    void take_whole(Flight& flight, Command& command) {
        if (command.aside == Command::Aside::deferred) {
            // Beside the message in hand its body had no room: it is asked
            // for again, as large as its literal said.
            flight.deferred = true;
            flight.announced = command.deferred_length;
            budget_ -= flight.charged;
            flight.charged = 0;
            flight.stage = Stage::body_wanted;
            return;
        }
        if (command.aside == Command::Aside::too_large) throw std::runtime_error(kLiteralTooLarge);
        if (command.value != FetchItems::Value::literal) throw std::runtime_error(kIncompleteLiteral);
        if (command.verify) {
            // The ranges ended before the size hint: the whole message's
            // literal says whether they ended where the message does.
            if (command.bytes != flight.raw) throw std::runtime_error(kRangesDisagree);
            settle(flight, std::exchange(flight.raw, std::string()));
            return;
        }
        settle(flight, std::move(command.bytes));
    }

    // Ranges answered side by side may complete in any order; each goes to
    // its own place.
    void take_range(Flight& flight, Command& command) {
        // A range past a message's end may come back as an empty string or
        // NIL rather than a literal of no bytes.
        if (command.value != FetchItems::Value::literal && command.value != FetchItems::Value::empty) {
            throw std::runtime_error(kIncompleteLiteral);
        }
        if (command.aside == Command::Aside::too_large || command.bytes.size() > kFetchRangeBytes) {
            throw std::runtime_error(kRangeTooLong);
        }
        const std::string& piece = command.bytes;
        if (piece.size() < kFetchRangeBytes) {
            if (command.range < flight.first_short) {
                flight.first_short = command.range;
                flight.end = command.offset + piece.size();
            }
        } else if (command.range < flight.first_short && command.offset + kFetchRangeBytes > options_.max_response_bytes) {
            // Every byte asked for came back, past the limit.
            throw std::runtime_error(kLiteralTooLarge);
        }
        // Nothing after the first short range is the message's.
        // (A range past the end that comes back first leaves the buffer as
        // it is: growing it to the range's place would double it.)
        if (command.range <= flight.first_short && !piece.empty()) {
            const std::size_t at = static_cast<std::size_t>(command.offset);
            if (flight.raw.size() < at + piece.size()) flight.raw.resize(at + piece.size());
            std::copy(piece.begin(), piece.end(), flight.raw.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (flight.first_short == kNoRange || flight.ranges_done != flight.ranges_asked) return;
        if (flight.end > options_.max_response_bytes) throw std::runtime_error(kLiteralTooLarge);
        flight.raw.resize(static_cast<std::size_t>(flight.end));
        if (flight.raw.capacity() / 2 > flight.raw.size()) flight.raw.shrink_to_fit();
        // Ranges that end before the size hint may have been cut short (or
        // the hint is wrong): the whole message read once settles it.
        if (flight.size_known && flight.end < flight.size) {
            flight.stage = Stage::verify_wanted;
            return;
        }
        settle(flight, std::exchange(flight.raw, std::string()));
    }

    // The record takes its message and what the metadata gave.
    static void take_fetched(Flight& flight) {
        flight.record.flags = std::move(flight.flags);
        for (NameValue& entry : flight.metadata) flight.record.metadata.push_back(std::move(entry));
        flight.metadata.clear();
    }

    static void settle(Flight& flight, std::string&& raw) {
        flight.record.raw = std::move(raw);
        take_fetched(flight);
        flight.stage = Stage::finished;
    }

    // A failed fetch is the record's error; what a partial fetch gathered is
    // not the message.
    static void fail(Flight& flight, const char* message) {
        flight.failed = true;
        flight.stage = Stage::finished;
        std::string().swap(flight.raw);  // an assignment would keep the buffer
        flight.record.raw.clear();
        flight.record.error = message;
        take_fetched(flight);
    }

    // What a message asked for and did not get is asked for again.
    void start_over(Flight& flight) {
        if (flight.stage == Stage::metadata) {
            budget_ -= flight.held;
            flight.held = 0;
            flight.stage = Stage::unsent;
            return;
        }
        if (flight.stage == Stage::verify) {
            flight.stage = Stage::verify_wanted;
            return;
        }
        budget_ -= flight.charged;
        flight.charged = 0;
        flight.stage = Stage::body_wanted;
        flight.ranged = false;
        std::string().swap(flight.raw);
        flight.ranges_asked = 0;
        flight.ranges_done = 0;
        flight.first_short = kNoRange;
        flight.end = 0;
    }

    // The connection is gone. An answer that arrived whole stands, whatever
    // did not follow it. Every message still waiting, the one whose answer
    // the loss cut among them, is fetched again on a new connection, alone,
    // once at most: a loss cuts whatever answer was on its way when it came,
    // so only a message whose own fetch alone is lost as well fails by it,
    // the same on every run. `blamed` fails at once with the reason: its
    // own answer broke the connection.
    void lose_connection(const char* message, Flight* blamed) {
        const std::string reason = message;
        std::list<Command> awaited;
        awaited.swap(awaited_);
        outgoing_.clear();
        reader_.reset();
        connection_.reset();
        for (Command& command : awaited) {
            if (command.answered && command.flight != blamed) complete(command, true);
        }
        std::vector<Flight*> waiting;
        for (Command& command : awaited) {
            if (command.answered && command.flight != blamed) continue;
            Flight* const flight = command.flight;
            --flight->answers_due;
            if (command.kind == Kind::range) ++flight->ranges_done;
            if (std::find(waiting.begin(), waiting.end(), flight) == waiting.end()) waiting.push_back(flight);
        }
        if (blamed != nullptr && !blamed->failed && blamed->stage != Stage::finished) fail(*blamed, reason.c_str());
        for (Flight* const flight : waiting) {
            if (flight->stage == Stage::finished) continue;
            if (flight->fetched_again) {
                fail(*flight, reason.c_str());
                continue;
            }
            flight->fetched_again = true;
            start_over(*flight);
        }
    }

    const RemoteOptions& options_;
    const std::string& server_url_;
    const std::string* examine_ = nullptr;
    const std::uint64_t cap_;
    std::unique_ptr<RawConnection> connection_;
    std::unique_ptr<ResponseReader> reader_;
    std::deque<Flight> flights_;
    std::list<Command> awaited_;  // in the order sent
    std::string outgoing_;
    LiteralSpans literals_;
    std::uint64_t budget_ = 0;
    std::uint64_t tags_ = 0;
    std::string waited_tag_;  // the command whose answer's time is running
};

std::string untagged_lines(std::string_view answer) {
    std::string body;
    for_each_untagged_line(answer, [&](std::string_view line) {
        body += line;
        body += '\n';
    });
    return body;
}

ImapPipeline::ImapPipeline(const RemoteOptions& options, const std::string& server_url)
    : impl_(std::make_unique<Impl>(options, server_url)) {}

ImapPipeline::~ImapPipeline() = default;

RemoteResponse ImapPipeline::exchange(const std::string& command) { return impl_->exchange(command); }

std::vector<std::uint32_t> ImapPipeline::search(const std::string& command) { return impl_->search(command); }

void ImapPipeline::fetch(const std::string& examine, const NextImapMessage& next, const DeliverRecord& deliver) {
    impl_->fetch(examine, next, deliver);
}

}  // namespace tarnwick::remote_detail
