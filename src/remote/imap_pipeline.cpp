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
// The announced bytes whose bodies may be asked for beyond the oldest
// message's; the oldest is always fetched, however large.
constexpr std::uint64_t kBodyBytesInFlight = 16ULL << 20;
// The largest piece of a message one FETCH asks for: read in ranges, a
// large literal never rests on one answer's bytes alone.
constexpr std::uint64_t kFetchRangeBytes = 262144;
constexpr std::size_t kNoRange = static_cast<std::size_t>(-1);
// The records of an IMAP message start with this many metadata entries.
constexpr std::size_t kBaseMetadata = 7;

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

enum class Stage { unsent, metadata, body_wanted, body, finished };
enum class Kind { metadata, whole, range };

struct Flight {
    SourceRecord record;
    std::uint64_t uid = 0;
    Stage stage = Stage::unsent;
    bool size_known = false;
    std::uint64_t size = 0;        // RFC822.SIZE
    std::uint64_t charged = 0;     // bytes counted against the body budget
    std::size_t answers_due = 0;   // commands sent and not yet answered
    bool failed = false;
    // A message read in ranges: each range's bytes in their place, how many
    // were asked for, the first that came back short (the message ends in
    // it) and where, and whether the next must be asked for.
    std::string raw;
    std::size_t ranges_asked = 0;
    std::size_t first_short = kNoRange;
    std::uint64_t end = 0;
    bool next_range_wanted = false;

    bool done() const { return stage == Stage::finished && answers_due == 0; }
};

struct Command {
    Flight* flight;
    Kind kind;
    std::string tag;
    std::size_t range = 0;     // a range's place in the message
    std::uint64_t offset = 0;  // a range's first byte
    std::string answer{};      // its responses so far, then its completion
    bool overflow = false;
};

// A range past a message's end may come back as an empty quoted string or
// NIL rather than a literal of no bytes.
bool empty_range(std::string_view answer, std::uint64_t offset) {
    const std::string item = "BODY[]<" + std::to_string(offset) + "> ";
    const std::size_t at = answer.find(item);
    if (at == std::string_view::npos) return false;
    const std::string_view value = answer.substr(at + item.size(), 3);
    return value.substr(0, 2) == "\"\"" || value == "NIL";
}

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

FetchItems fetch_items(std::string_view response, const LiteralSpans& literals) {
    FetchItems items;
    std::size_t at = 2;
    while (at < response.size() && response[at] >= '0' && response[at] <= '9') ++at;
    if (at == 2 || response.substr(at, 8) != " FETCH (") return items;
    items.fetch = true;
    at += 8;
    int depth = 1;
    std::size_t next_literal = 0;
    bool expect_uid = false;
    while (at < response.size() && depth > 0) {
        if (next_literal < literals.size() && at == literals[next_literal].first) {
            at += literals[next_literal].second;
            ++next_literal;
            expect_uid = false;
            continue;
        }
        // Nothing before a literal runs into it: a quoted string or a
        // section left open ends where the line announcing the literal
        // does, so what a literal holds never decides what the items are.
        const std::size_t limit = next_literal < literals.size() ? literals[next_literal].first : response.size();
        const char c = response[at];
        if (c == '"') {
            ++at;
            while (at < limit && response[at] != '"') at += response[at] == '\\' ? 2 : 1;
            at = std::min(at + 1, limit);
            expect_uid = false;
            continue;
        }
        if (c == '(') {
            ++depth;
            ++at;
            continue;
        }
        if (c == ')') {
            --depth;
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
        if (depth == 1) {
            if (expect_uid) {
                items.uid_known = parse_decimal_u64(atom, items.uid);
                expect_uid = false;
            } else if (atom.size() == 3 && (atom[0] | 0x20) == 'u' && (atom[1] | 0x20) == 'i' &&
                       (atom[2] | 0x20) == 'd') {
                expect_uid = true;
            } else if (atom.size() >= 5 && atom.substr(0, 5) == "BODY[") {
                items.body = true;
                const std::size_t open = atom.find(']');
                if (open != std::string_view::npos && open + 1 < atom.size() && atom[open + 1] == '<' &&
                    atom.back() == '>') {
                    items.ranged = parse_decimal_u64(atom.substr(open + 2, atom.size() - open - 3), items.offset);
                }
            }
        }
        at = end;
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
                budget_ -= front.charged;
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
            Flight* owner = &flights_.front();
            try {
                connect();
                send_due();
                if (awaited_.empty()) throw std::logic_error("IMAP pipeline has no command in flight");
                owner = awaited_.front().flight;
                // Each command's answer may take the transfer time from when
                // it is the oldest awaited, as if it were sent alone.
                if (awaited_.front().tag != waited_tag_) {
                    waited_tag_ = awaited_.front().tag;
                    connection_->begin_wait();
                }
                read_response();
            } catch (const std::exception& failure) {
                lose_connection(*owner, failure.what());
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
            }
            tag_ = impl.tag();
            impl.connection_->send(tag_ + " " + command + "\r\n", impl.reader_->arrivals());
            impl.connection_->begin_wait();
            reader_ = impl.reader_.get();
            reader_->set_longest_line(static_cast<std::size_t>(std::min<std::uint64_t>(impl.cap_, SIZE_MAX)));
            reader_->set_longest_literal(std::numeric_limits<std::uint64_t>::max());
        }
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;
        ~Alone() {
            reader_->set_longest_line(kLongestLine);
            reader_->set_longest_literal(impl_.cap_);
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
        std::string tag_;
    };

    void connect() {
        if (connection_) return;
        // The folder is opened read-only for this connection, and the
        // messages' commands wait for it: what they read depends on it. A
        // failure here is the oldest message's.
        exchange(*examine_);
    }

    // Sends the metadata FETCH of every message not asked yet and the body
    // FETCH of every message whose metadata is in, while the body budget
    // allows (the oldest message always).
    void send_due() {
        for (Flight& flight : flights_) {
            if (flight.stage == Stage::unsent) {
                Command command{&flight, Kind::metadata, tag()};
                outgoing_ += command.tag + " UID FETCH " + std::to_string(flight.uid) +
                             " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\r\n";
                awaited_.push_back(std::move(command));
                flight.stage = Stage::metadata;
                ++flight.answers_due;
            } else if (flight.stage == Stage::body_wanted) {
                const std::uint64_t bytes = flight.size_known ? std::min(flight.size, options_.max_response_bytes) : 0;
                if (&flight != &flights_.front() && bytes > kBodyBytesInFlight - std::min(budget_, kBodyBytesInFlight)) {
                    continue;
                }
                flight.charged = bytes;
                budget_ += bytes;
                ask_body(flight);
            } else if (flight.stage == Stage::body && flight.next_range_wanted) {
                flight.next_range_wanted = false;
                ask_range(flight);
            }
        }
        if (!outgoing_.empty()) {
            connection_->send(outgoing_, reader_->arrivals());
            outgoing_.clear();
        }
    }

    void ask_body(Flight& flight) {
        const std::string u = std::to_string(flight.uid);
        flight.stage = Stage::body;
        if (!flight.size_known || flight.size <= kFetchRangeBytes) {
            Command command{&flight, Kind::whole, tag()};
            outgoing_ += command.tag + " UID FETCH " + u + " (BODY.PEEK[])\r\n";
            awaited_.push_back(std::move(command));
            ++flight.answers_due;
            return;
        }
        // RFC822.SIZE is a hint: some servers give an approximate size, and
        // the limit holds for the bytes that come back, not for the size.
        // The ranges it covers within the limit, and one past them, are
        // asked for at once, and while the last asked comes back full the
        // next is asked for; the message ends in the first range that comes
        // back short or empty.
        const bool within = flight.size <= options_.max_response_bytes;
        const std::uint64_t count = (within ? flight.size : options_.max_response_bytes) / kFetchRangeBytes + 1;
        if (within) flight.raw.reserve(static_cast<std::size_t>(flight.size));
        for (std::uint64_t i = 0; i < count; ++i) ask_range(flight);
    }

    void ask_range(Flight& flight) {
        const std::size_t range = flight.ranges_asked++;
        const std::uint64_t offset = static_cast<std::uint64_t>(range) * kFetchRangeBytes;
        Command command{&flight, Kind::range, tag(), range, offset};
        outgoing_ += command.tag + " UID FETCH " + std::to_string(flight.uid) + " (BODY.PEEK[]<" +
                     std::to_string(offset) + "." + std::to_string(kFetchRangeBytes) + ">)\r\n";
        awaited_.push_back(std::move(command));
        ++flight.answers_due;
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
            // message whose answer announced it is the one that fails.
            Command* const command = command_for(reader_->pending());
            lose_connection(command ? *command->flight : *awaited_.front().flight, failure.what());
            return;
        }
        if (text.size() >= 2 && text[0] == '*' && text[1] == ' ') {
            Command* const command = command_for(text);
            if (command == nullptr) return;
            if (text.size() > cap_ - std::min<std::uint64_t>(cap_, command->answer.size())) {
                command->overflow = true;
            } else {
                command->answer += text;
            }
            return;
        }
        const std::string_view tag = text.substr(0, text.find(' '));
        for (auto it = awaited_.begin(); it != awaited_.end(); ++it) {
            if (it->tag != tag) continue;
            Command command = std::move(*it);
            awaited_.erase(it);
            command.answer += text;
            complete(command, text.size() > tag.size() + 2 && text.substr(tag.size() + 1, 2) == "OK");
            return;
        }
    }

    // The command an untagged FETCH response answers (its UID and whether
    // it carries a body, and which range), or null.
    Command* command_for(std::string_view response) {
        const FetchItems items = fetch_items(response, literals_);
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

    void complete(Command& command, bool ok) {
        Flight& flight = *command.flight;
        --flight.answers_due;
        if (flight.failed) return;
        answer_.swap(command.answer);
        try {
            if (!ok) throw std::runtime_error(refused_command_text());
            if (command.overflow) throw std::runtime_error(kResponseTooLarge);
            if (command.kind == Kind::metadata) {
                take_metadata(flight);
            } else if (command.kind == Kind::whole) {
                flight.record.raw = extract_imap_literal(answer_, options_.max_response_bytes);
                flight.stage = Stage::finished;
            } else {
                take_range(flight, command);
            }
        } catch (const std::exception& failure) {
            fail(flight, failure.what());
        }
    }

    // Ranges answered side by side may complete in any order; each goes to
    // its own place.
    void take_range(Flight& flight, const Command& command) {
        const std::string piece = empty_range(answer_, command.offset)
                                      ? std::string()
                                      : extract_imap_literal(answer_, options_.max_response_bytes);
        if (piece.size() > kFetchRangeBytes) throw std::runtime_error(kRangeTooLong);
        if (piece.size() < kFetchRangeBytes) {
            if (command.range < flight.first_short) {
                flight.first_short = command.range;
                flight.end = command.offset + piece.size();
            }
        } else if (command.range + 1 == flight.ranges_asked && flight.first_short == kNoRange) {
            // Every byte asked for came back: the message may go on. Its
            // bound holds whatever its size said.
            if (static_cast<std::uint64_t>(flight.ranges_asked) * kFetchRangeBytes > options_.max_response_bytes) {
                throw std::runtime_error(kLiteralTooLarge);
            }
            flight.next_range_wanted = true;
        }
        // Nothing after the first short range is the message's.
        if (command.range <= flight.first_short) {
            const std::size_t at = static_cast<std::size_t>(command.offset);
            if (flight.raw.size() < at + piece.size()) flight.raw.resize(at + piece.size());
            std::copy(piece.begin(), piece.end(), flight.raw.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (flight.answers_due != 0 || flight.first_short == kNoRange) return;
        if (flight.end > options_.max_response_bytes) throw std::runtime_error(kLiteralTooLarge);
        flight.raw.resize(static_cast<std::size_t>(flight.end));
        flight.record.raw = std::move(flight.raw);
        flight.raw = std::string();
        flight.next_range_wanted = false;
        flight.stage = Stage::finished;
    }

    void take_metadata(Flight& flight) {
        // What a transfer of this command would have delivered: its body
        // and its transcript.
        std::string body = untagged_lines(answer_);
        if (body.size() > options_.max_response_bytes) throw std::runtime_error(kResponseTooLarge);
        std::string text = body;
        text += '\n';
        text += transcript_of(answer_, options_);
        SourceRecord& record = flight.record;
        std::string internal_date = find_keyword_value(text, "INTERNALDATE");
        std::string size_text = find_keyword_value(text, "RFC822.SIZE");
        flight.size_known = parse_decimal_u64(size_text, flight.size);
        if (!internal_date.empty()) record.metadata.push_back({"internal_date", std::move(internal_date)});
        if (!size_text.empty()) record.metadata.push_back({"rfc822_size", std::move(size_text)});
        record.flags = parse_imap_flags(text);
        record.metadata.push_back({"imap_fetch_metadata", std::move(body)});
        flight.stage = Stage::body_wanted;
    }

    // A failed fetch is the record's error; what a partial fetch gathered is
    // not the message.
    static void fail(Flight& flight, const char* message) {
        flight.failed = true;
        flight.stage = Stage::finished;
        std::string().swap(flight.raw);  // an assignment would keep the buffer
        flight.next_range_wanted = false;
        flight.record.raw.clear();
        flight.record.error = message;
    }

    // The connection is gone: the message whose answer was awaited fails
    // with the reason, and every other unfinished one starts over on the
    // next connection.
    void lose_connection(Flight& owner, const char* message) {
        const std::string reason = message;
        awaited_.clear();
        outgoing_.clear();
        reader_.reset();
        connection_.reset();
        for (Flight& flight : flights_) {
            flight.answers_due = 0;
            if (flight.stage == Stage::finished) continue;
            if (&flight == &owner) {
                fail(flight, reason.c_str());
                continue;
            }
            budget_ -= flight.charged;
            flight.charged = 0;
            flight.stage = Stage::unsent;
            flight.size_known = false;
            flight.size = 0;
            std::string().swap(flight.raw);
            flight.ranges_asked = 0;
            flight.first_short = kNoRange;
            flight.end = 0;
            flight.next_range_wanted = false;
            flight.record.raw.clear();
            flight.record.flags.clear();
            flight.record.metadata.resize(std::min(flight.record.metadata.size(), kBaseMetadata));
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
    std::string answer_;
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
