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

// A "* BYE": the server ends the session.
constexpr const char* kSessionEnded = "IMAP server ended the session with BYE";

// Whether a response is an untagged BYE: "* BYE", in any letter case, then
// a space or the line's end.
bool is_bye(std::string_view text) {
    constexpr std::string_view kBye = "* bye";
    if (text.size() < kBye.size() || !iequals(text.substr(0, kBye.size()), kBye)) return false;
    return text.size() == kBye.size() || text[kBye.size()] == ' ' || text[kBye.size()] == '\r' ||
           text[kBye.size()] == '\n';
}

// A line that is no IMAP response at all: the stream is out of step.
constexpr const char* kNoResponse = "IMAP server sent a line that is no response";
constexpr const char* kNoMetadataAnswer = "IMAP server completed the metadata FETCH without answering it";

// Whether the text after a completion's tag says OK: its status word, in
// any letter case, ends at a space or the line's end.
bool completed_ok(std::string_view rest) {
    const std::size_t end = rest.find_first_of(" \r\n");
    return iequals(rest.substr(0, end), "ok");
}

// Whether a line is a SEARCH response: "* SEARCH", in any letter case,
// then a space or the line's end.
bool is_search_response(std::string_view line) {
    constexpr std::string_view kMarker = "* search";
    return line.size() >= kMarker.size() && iequals(line.substr(0, kMarker.size()), kMarker) &&
           (line.size() == kMarker.size() || line[kMarker.size()] == ' ');
}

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
    // Settled (whole or failed) on a stretch of the stream that has not yet
    // ended at a sure point: held, and fetched again if the stretch ends
    // out of step.
    bool unsure = false;
    std::size_t base_metadata = 0;  // the record's entries before the fetch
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
    // The first short range was a bare BODY[]: the message ends there only
    // if that is where its size says.
    bool bare_end = false;

    bool done() const { return stage == Stage::finished && answers_due == 0; }
    bool deliverable() const { return done() && !unsure; }
};

struct Command {
    Flight* flight;
    Kind kind;
    std::string tag;
    std::size_t range = 0;     // a range's place in the message
    std::uint64_t offset = 0;  // a range's first byte
    bool verify = false;       // the whole message after its ranges
    bool overflow = false;
    // Its answer broke the grammar, or gave an item twice with different
    // values: the message fails once the command completes.
    std::string error{};
    // A metadata answer the budget had no room for beside the message in
    // hand, of this many bytes: let go, and asked for again.
    std::uint64_t let_go = 0;
    // The metadata command's responses as received, and their items, each
    // from the first response that has it.
    std::string answer{};
    FetchItems items{};
    // A body's value, from the first item that gave one (a later one must
    // give the same): its bytes and whether it was a literal (or an empty
    // string or NIL), and a literal the reader did not keep in the answer:
    // moved straight into `bytes` (the response's literal `diverted`), or
    // left unread as over what may be asked (`too_large`) or as more than
    // the budget had room for beside the message in hand (`deferred`, at
    // `deferred_length`). A range answered with a bare BODY[] is
    // `valueless`.
    bool has_value = false;
    bool valueless = false;
    std::string bytes{};
    FetchItems::Value value = FetchItems::Value::none;
    enum class Aside { none, diverted, too_large, deferred };
    Aside aside = Aside::none;
    std::size_t diverted = 0;
    std::uint64_t deferred_length = 0;
    // The first body item of its message that answered none of its
    // commands, while this one was the oldest awaited.
    std::string stray{};
};

}  // namespace

class ImapPipeline::Impl {
public:
    Impl(const RemoteOptions& options, const std::string& server_url)
        : options_(options), server_url_(server_url), cap_(server_response_cap(options.max_response_bytes)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { log_out(); }

    RemoteResponse exchange(const std::string& command) {
        const Alone alone(*this, command);
        // Alone on the connection, every response until the completion is
        // this command's.
        std::string answer;
        for (;;) {
            const std::string_view text = next_response();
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
                const std::string_view text = next_response();
                if (alone.completed(text)) break;
                for_each_untagged_line(text, [&](std::string_view line) {
                    delivered += line.size() + 1;
                    if (delivered > options_.max_response_bytes) throw std::runtime_error(kResponseTooLarge);
                    // Only a SEARCH response lists UIDs: the text of another
                    // ("* OK [ALERT] * SEARCH 99"), or a line inside another's
                    // literal, is not one. (A SEARCH holds no literal: it is
                    // its response's first line.)
                    const bool first = line.data() == text.data();
                    if (line.back() == '\r') line.remove_suffix(1);
                    if (first && is_search_response(line)) append_search_uids(line, "* search", uids);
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
            while (!flights_.empty() && flights_.front().deliverable()) {
                Flight& front = flights_.front();
                budget_ -= front.charged + front.held;
                SourceRecord record = std::move(front.record);
                flights_.pop_front();
                if (!deliver(std::move(record))) return;
            }
            while (more && flights_.size() < kMessagesInFlight) {
                Flight flight;
                more = next(flight.record, flight.uid);
                flight.base_metadata = flight.record.metadata.size();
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

    // The connection's reading and sending, which leave the stream between
    // two responses and after a whole command only when they return.
    std::string_view next_response() {
        in_step_ = false;
        const std::string_view text = reader_->next(*connection_, cap_, literals_);
        in_step_ = true;
        return text;
    }
    void send(std::string_view bytes) {
        in_step_ = false;
        connection_->send(bytes, reader_->arrivals());
        in_step_ = true;
    }

    // Ends the connection as a client does: LOGOUT, its completion awaited
    // (what is still on its way for other commands is let go as it comes),
    // then the close. A connection out of step, or that failed, is only
    // closed: nothing on it can be read any more.
    void log_out() noexcept {
        if (!connection_ || !in_step_ || said_bye_) return;
        try {
            reader_->set_literal_gate([](std::string_view, const LiteralSpans&, std::uint64_t) {
                return ResponseReader::LiteralTaking{ResponseReader::LiteralTaking::Way::drop};
            });
            reader_->set_longest_literal(std::numeric_limits<std::uint64_t>::max());
            const std::string logout = tag();
            send(logout + " LOGOUT\r\n");
            connection_->begin_wait();
            while (response_tag(next_response()) != logout) {
            }
        } catch (const std::exception&) {
            // The server went first, or the time ran out: the connection is
            // closed all the same.
        }
        reader_.reset();
        connection_.reset();
    }

    // One command sent alone on the connection (opened first if there is
    // none). The SEARCH answer of a large folder is one line of several MiB:
    // while it is answered, the response cap alone bounds its lines and
    // literals, and the messages' bounds come back after it.
    class Alone {
    public:
        Alone(Impl& impl, const std::string& command) : impl_(impl) {
            if (!impl.connection_) {
                impl.connection_ = std::make_unique<RawConnection>(impl.options_, impl.server_url_);
                impl.in_step_ = true;
                // A message's literal that its answer cannot hold fails the
                // message as a literal over the limit does.
                impl.reader_ = std::make_unique<ResponseReader>(kLongestLine, impl.cap_);
                impl.reader_->set_literal_gate([&impl](std::string_view so_far, const LiteralSpans& literals,
                                                       std::uint64_t length) {
                    return impl.take_literal(so_far, literals, length);
                });
            }
            tag_ = impl.tag();
            impl.send(tag_ + " " + command + "\r\n");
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
            if (is_bye(response)) {
                impl_.said_bye_ = true;
                throw std::runtime_error(kSessionEnded);
            }
            if (response.size() <= tag_.size() || response.substr(0, tag_.size()) != tag_ || response[tag_.size()] != ' ') {
                return false;
            }
            if (!completed_ok(response.substr(tag_.size() + 1))) throw std::runtime_error(refused_command_text());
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
            send(outgoing_);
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
    // command rather than through the answer. Only the first value a
    // command is given is taken so; a later one stays in the answer, to be
    // compared with it.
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
        if (item == std::string_view::npos || !iequals(so_far.substr(item + 1, 5), "body[")) return {};
        const FetchItems items = fetch_items(so_far, literals, true);
        if (!items.pending_body || !items.uid_known) return {};
        Command* const command = body_command(items.uid, items.bodies.back());
        if (command == nullptr || command->has_value) return {};
        for (std::size_t i = 0; i + 1 < items.bodies.size(); ++i) {
            if (body_command(items.uid, items.bodies[i]) == command) return {};
        }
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
        command->diverted = literals.size();
        return {Taking::Way::divert, &command->bytes};
    }

    // Reads one response: a FETCH goes to the command that asked for it (the
    // server may answer commands in flight together, interleaved), a tagged
    // completion completes its command, and anything else (news of the
    // folder) is not any command's. A line that is no response at all puts
    // the stream out of step: the connection goes, and when it follows a
    // response with literals, that response's message fails, its literal's
    // count being what most likely put it there.
    void read_response() {
        std::string_view text;
        try {
            text = next_response();
        } catch (const OversizedLiteral& failure) {
            // Its bytes cannot be read past, so the connection goes; the
            // message whose answer announced it is the one that fails (an
            // answer that names none is a loss like any other).
            lose_connection(failure.what(), owner_of(fetch_items(reader_->pending(), literals_, true)));
            return;
        }
        const std::uint64_t literal_uid = std::exchange(literal_uid_, 0);
        if (is_bye(text)) {
            // The server is closing the connection: nothing more will come
            // on it, whatever it leaves open.
            lose_connection(kSessionEnded, nullptr);
            return;
        }
        if (text.size() >= 2 && text[0] == '*' && text[1] == ' ') {
            FetchItems items = fetch_items(text, literals_);
            if (!items.fetch) return;
            if (items.out_of_step) {
                // A literal's count that does not end where its answer
                // does: whatever follows may be another answer's bytes, so
                // nothing more is read on this connection. The message
                // whose answer it was fails; the others are asked again.
                lose_connection(kOutOfStepLiteral, owner_of(items));
                return;
            }
            if (!literals_.empty() && items.uid_known) literal_uid_ = items.uid;
            take_response(text, items);
            return;
        }
        const std::string_view tag = response_tag(text);
        if (tag.empty()) {
            Flight* const blamed = owner_of_uid(literal_uid);
            lose_connection(blamed != nullptr ? kOutOfStepLiteral : kNoResponse, blamed);
            return;
        }
        for (auto it = awaited_.begin(); it != awaited_.end(); ++it) {
            if (it->tag != tag) continue;
            // The completion of the oldest command, with no broken answer
            // before it, is a sure point: the server answers commands in
            // the order sent, and one that completes out of that order may
            // be read off bytes that were never a response.
            const bool sure = it == awaited_.begin() && orphan_ == nullptr;
            if (const char* const orphan = std::exchange(orphan_, nullptr)) {
                // The command completing now is the one the broken answer
                // answered when its message alone had commands in flight,
                // or when it had no answer of its own. Otherwise the answer
                // may be any command's: every message still open is asked
                // again alone.
                if (!orphan_alone_ && answered(*it)) {
                    lose_connection(orphan, nullptr);
                    return;
                }
                if (it->error.empty()) it->error = orphan;
            }
            Command command = std::move(*it);
            awaited_.erase(it);
            complete(command, completed_ok(text.substr(tag.size() + 1)));
            if (sure) confirm();
            return;
        }
    }

    // Whether a command was given an answer of its own: a metadata
    // response that named its message, or a body's value.
    static bool answered(const Command& command) {
        if (command.kind == Kind::metadata) return !command.answer.empty() || command.let_go != 0;
        return command.has_value || command.aside != Command::Aside::none;
    }

    // The tag of a tagged completion (tag SP "OK" / "NO" / "BAD"), "+" for
    // a continuation request, or empty for a line that is no response.
    static std::string_view response_tag(std::string_view text) {
        std::string_view line = text;
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line[0] == '+' && (line.size() == 1 || line[1] == ' ')) return line.substr(0, 1);
        const std::size_t space = line.find(' ');
        if (space == 0 || space == std::string_view::npos) return {};
        const std::string_view tag = line.substr(0, space);
        for (const char c : tag) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte <= 0x20 || byte >= 0x7F || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' ||
                c == '\\' || c == '+') {
                return {};
            }
        }
        const std::string_view rest = line.substr(space + 1);
        for (const std::string_view state : {"ok", "no", "bad"}) {
            if (rest.size() >= state.size() && iequals(rest.substr(0, state.size()), state) &&
                (rest.size() == state.size() || rest[state.size()] == ' ')) {
                return tag;
            }
        }
        return {};
    }

    // The message a response names by its UID, when one of its commands is
    // awaited.
    Flight* owner_of_uid(std::uint64_t uid) {
        if (uid == 0) return nullptr;
        for (Command& command : awaited_) {
            if (command.flight->uid == uid) return command.flight;
        }
        return nullptr;
    }
    Flight* owner_of(const FetchItems& items) { return items.uid_known ? owner_of_uid(items.uid) : nullptr; }

    // The command a body item answers: the whole message, or the range at
    // its origin. A bare BODY[] answers the whole message's command, or
    // else the oldest range of the message still without a value (the
    // server answers a message's commands in the order sent).
    Command* body_command(std::uint64_t uid, const FetchItems::Body& body) {
        Command* oldest_range = nullptr;
        for (Command& command : awaited_) {
            if (command.flight->uid != uid) continue;
            if (command.kind == Kind::whole && !body.ranged) return &command;
            if (command.kind != Kind::range) continue;
            if (body.ranged && command.offset == body.offset) return &command;
            if (!body.ranged && body.value == FetchItems::Value::none && oldest_range == nullptr &&
                !command.has_value) {
                oldest_range = &command;
            }
        }
        return oldest_range;
    }

    Command* command_of_kind(std::uint64_t uid, Kind kind) {
        for (Command& command : awaited_) {
            if (command.flight->uid == uid && command.kind == kind) return &command;
        }
        return nullptr;
    }

    // Gives a FETCH response's items to the commands that asked for them:
    // each body to its command, and a response without one to the
    // message's metadata command. A response that does not parse fails the
    // command it names (the oldest of its message's, when what it names
    // came after the break); one that names no message is nobody's.
    void take_response(std::string_view text, const FetchItems& items) {
        if (!items.uid_known) {
            // A broken answer that names no message is the answer of the
            // command whose completion follows it. (A whole one without a
            // UID is news of a message's flags, nobody's answer.)
            if (items.malformed != nullptr && orphan_ == nullptr) {
                orphan_ = items.malformed;
                orphan_alone_ = std::all_of(awaited_.begin(), awaited_.end(), [this](const Command& command) {
                    return command.flight == awaited_.front().flight;
                });
            }
            return;
        }
        if (items.malformed != nullptr) {
            Command* command = nullptr;
            for (const FetchItems::Body& body : items.bodies) {
                if (command == nullptr) command = body_command(items.uid, body);
            }
            if (command == nullptr) {
                for (Command& awaited : awaited_) {
                    if (awaited.flight->uid == items.uid) {
                        command = &awaited;
                        break;
                    }
                }
            }
            if (command != nullptr && command->error.empty()) command->error = items.malformed;
            return;
        }
        if (items.bodies.empty()) {
            if (Command* const command = command_of_kind(items.uid, Kind::metadata)) hold_metadata(*command, text, items);
            return;
        }
        for (const FetchItems::Body& body : items.bodies) {
            if (Command* const command = body_command(items.uid, body)) {
                take_body(*command, text, body);
                continue;
            }
            // A body item that answers none of the message's body
            // commands (an origin on the whole message's, or one no range
            // asked for) is nobody's; if the command gets no answer of its
            // own, its failure names that item.
            if (Command* const command = oldest_body_command(items.uid); command != nullptr && command->stray.empty()) {
                command->stray = item_name(body);
            }
        }
    }

    // Why a body command with no message bytes fails: no answer at all, or
    // an item it did not ask for in place of one.
    static std::string unanswered(const Command& command) {
        if (command.has_value || command.stray.empty()) return kIncompleteLiteral;
        return "IMAP server answered " + asked_item(command) + " with " + command.stray;
    }

    Command* oldest_body_command(std::uint64_t uid) {
        for (Command& command : awaited_) {
            if (command.flight->uid == uid && command.kind != Kind::metadata) return &command;
        }
        return nullptr;
    }

    // The body item a command asked for, and the one an answer gave.
    static std::string asked_item(const Command& command) {
        if (command.kind != Kind::range) return "BODY.PEEK[]";
        return "BODY.PEEK[]<" + std::to_string(command.offset) + "." + std::to_string(kFetchRangeBytes) + ">";
    }
    static std::string item_name(const FetchItems::Body& body) {
        return body.ranged ? "BODY[]<" + std::to_string(body.offset) + ">" : "BODY[]";
    }

    // A metadata response, held in its command's answer; its items add to
    // what earlier responses gave (the first FLAGS holds: a server may tell
    // of a flag's change meanwhile), and a date or size must not change.
    void hold_metadata(Command& command, std::string_view text, const FetchItems& items) {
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
            kept.flags = items.flags;
        }
        const auto keep = [&command](bool& known, std::string& value, bool given, const std::string& now) {
            if (!given) return;
            if (known && value != now && command.error.empty()) command.error = kItemTwice;
            if (known) return;
            known = true;
            value = now;
        };
        keep(kept.internal_date_known, kept.internal_date, items.internal_date_known, items.internal_date);
        keep(kept.size_known, kept.size, items.size_known, items.size);
    }

    // A body item's value: the first its command is given is the body's; a
    // later one must be the same.
    void take_body(Command& command, std::string_view text, const FetchItems::Body& body) {
        if (command.aside == Command::Aside::too_large || command.aside == Command::Aside::deferred) {
            // Left unread: its length alone decides, at the completion.
            if (!command.has_value) {
                command.has_value = true;
                command.value = body.value;
            }
            return;
        }
        const bool bare = body.value == FetchItems::Value::none;
        if (bare && command.kind != Kind::range) return;
        std::string_view bytes;
        const bool diverted = command.aside == Command::Aside::diverted && !command.has_value &&
                              body.value == FetchItems::Value::literal && body.literal == command.diverted;
        if (body.value == FetchItems::Value::literal && !diverted) {
            const auto [at, length] = literals_[body.literal];
            bytes = text.substr(at, length);
        } else if (body.value == FetchItems::Value::quoted) {
            bytes = body.quoted;
        }
        if (!command.has_value) {
            command.has_value = true;
            command.valueless = bare;
            command.value = body.value;
            if (diverted) return;
            command.bytes.assign(bytes);
            command.aside = Command::Aside::none;
            return;
        }
        const bool same = command.valueless == bare && command.value == body.value &&
                          (diverted ? true : std::string_view(command.bytes) == bytes);
        if (!same && command.error.empty()) command.error = kItemTwice;
    }

    void complete(Command& command, bool ok) {
        Flight& flight = *command.flight;
        --flight.answers_due;
        if (command.kind == Kind::range) ++flight.ranges_done;
        if (flight.failed) return;
        try {
            if (!ok) throw std::runtime_error(refused_command_text());
            if (command.overflow) throw std::runtime_error(kResponseTooLarge);
            if (!command.error.empty()) throw std::runtime_error(command.error);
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
        // Completed with no answer that named the message: its metadata is
        // not known, and the message is not whole without it.
        if (command.answer.empty()) throw std::runtime_error(kNoMetadataAnswer);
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
        // The message is a string: a literal, or a quoted one (a message of
        // no bytes, or of a few plain ones). NIL is no message.
        if (command.value != FetchItems::Value::literal && command.value != FetchItems::Value::quoted) {
            throw std::runtime_error(unanswered(command));
        }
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
        if (command.value == FetchItems::Value::none && !command.valueless) {
            throw std::runtime_error(unanswered(command));
        }
        if (command.aside == Command::Aside::too_large || command.bytes.size() > kFetchRangeBytes) {
            throw std::runtime_error(kRangeTooLong);
        }
        const std::string& piece = command.bytes;
        if (piece.size() < kFetchRangeBytes) {
            if (command.range < flight.first_short) {
                flight.first_short = command.range;
                flight.end = command.offset + piece.size();
                flight.bare_end = command.valueless;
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
        // the hint is wrong): the whole message read once settles it. So
        // does a bare BODY[] anywhere but at the size: it breaks the
        // grammar, and only the size can say it means the end.
        if (flight.size_known && (flight.end < flight.size || (flight.bare_end && flight.end != flight.size))) {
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
        flight.unsure = true;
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
        flight.unsure = true;
    }

    // A sure point: the stream read so far is in step, and what it settled
    // stands.
    void confirm() {
        for (Flight& flight : flights_) flight.unsure = false;
    }

    // A message settled since the last sure point, when the stream turns
    // out not to have stayed in step: nothing read since is trusted, so it
    // is fetched again alone, its record as it was before the fetch.
    void reopen(Flight& flight) {
        budget_ -= flight.charged + flight.held;
        Flight fresh;
        fresh.record = std::move(flight.record);
        fresh.record.raw.clear();
        fresh.record.error.clear();
        fresh.record.flags.clear();
        fresh.record.metadata.resize(flight.base_metadata);
        fresh.uid = flight.uid;
        fresh.base_metadata = flight.base_metadata;
        fresh.fetched_again = true;
        flight = std::move(fresh);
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
        flight.bare_end = false;
    }

    // The connection is gone. A command is answered only by its tagged
    // completion: whatever data came for one still awaited is not a whole
    // answer. Every message still waiting, the one whose answer the loss
    // cut among them, is fetched again on a new connection, alone, once at
    // most: a loss cuts whatever answer was on its way when it came, so
    // only a message whose own fetch alone is lost as well fails by it, the
    // same on every run. `blamed` fails at once with the reason, as does a
    // message whose answer already broke the grammar: their own answers
    // are at fault. Messages settled since the last sure point are not
    // known to have had their own answers, and go again too.
    void lose_connection(const char* message, Flight* blamed) {
        const std::string reason = message;
        std::list<Command> awaited;
        awaited.swap(awaited_);
        outgoing_.clear();
        reader_.reset();
        connection_.reset();
        literal_uid_ = 0;
        orphan_ = nullptr;
        said_bye_ = false;
        std::vector<Flight*> waiting;
        for (Command& command : awaited) {
            Flight* const flight = command.flight;
            --flight->answers_due;
            if (command.kind == Kind::range) ++flight->ranges_done;
            if (std::find(waiting.begin(), waiting.end(), flight) == waiting.end()) waiting.push_back(flight);
        }
        // The stream since the last sure point did not end in step: what it
        // settled is not known to be the server's answer.
        std::vector<Flight*> failed_now;
        std::vector<Flight*> reopened;
        for (Flight& flight : flights_) {
            if (flight.stage != Stage::finished || !flight.unsure || &flight == blamed) continue;
            reopen(flight);
            reopened.push_back(&flight);
        }
        const auto was_reopened = [&reopened](const Flight* flight) {
            return std::find(reopened.begin(), reopened.end(), flight) != reopened.end();
        };
        for (Command& command : awaited) {
            Flight* const flight = command.flight;
            if (!command.error.empty() && flight != blamed && !flight->failed && !was_reopened(flight)) {
                fail(*flight, command.error.c_str());
                failed_now.push_back(flight);
            }
        }
        if (blamed != nullptr && !blamed->failed && blamed->stage != Stage::finished) {
            fail(*blamed, reason.c_str());
            failed_now.push_back(blamed);
        }
        for (Flight* const flight : waiting) {
            if (flight->stage == Stage::finished || was_reopened(flight)) continue;
            if (flight->fetched_again) {
                fail(*flight, reason.c_str());
                failed_now.push_back(flight);
                continue;
            }
            flight->fetched_again = true;
            start_over(*flight);
        }
        // A failure found at the loss is final: its own answer, or a fetch
        // lost twice.
        for (Flight* const flight : failed_now) flight->unsure = false;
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
    // The UID the last response named, when it held literals: a line that
    // is no response right after it says their count was wrong.
    std::uint64_t literal_uid_ = 0;
    // Whether the last read and send on the connection were whole.
    bool in_step_ = true;
    // The server said BYE: the connection is closed, not logged out.
    bool said_bye_ = false;
    // A broken FETCH response that named no message, waiting for the next
    // completion, and whether one message alone had commands in flight
    // then.
    const char* orphan_ = nullptr;
    bool orphan_alone_ = false;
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
