// The IMAP and POP3 message source: one listing, then each selected message
// fetched into a record and handed over in listing order. Each protocol
// lists and fetches on one connection, so a run costs one login however many
// messages it reads; IMAP has the commands of several messages in flight.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/decimal.h"
#include "remote/detail/imap_pipeline.h"
#include "remote/detail/pop3_answers.h"
#include "remote/detail/raw_connection.h"
#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"

namespace tarnwick {

namespace {

using remote_detail::parse_decimal_u64;

const char* auth_word(const RemoteOptions& options) {
    if (options.auth_mode == AuthMode::auto_) {
        if (!options.oauth_token.empty()) return "oauth2";
        if (!options.password.empty()) return "password";
        return "none";
    }
    if (options.auth_mode == AuthMode::none) return "none";
    return auth_mode_name(options.auth_mode);
}

// A sequence-set of IMAP's grammar, production by production: numbers and
// ranges of them ("*" the largest) between commas, each number non-zero,
// with no leading zero and within 32 bits. Anything else, a blank included,
// would go on the command line as more search keys than the user asked for.
bool is_sequence_set(std::string_view set) {
    const auto seq_number = [&set]() {
        if (!set.empty() && set.front() == '*') {
            set.remove_prefix(1);
            return true;
        }
        if (set.empty() || set.front() < '1' || set.front() > '9') return false;
        std::uint64_t value = 0;
        while (!set.empty() && set.front() >= '0' && set.front() <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(set.front() - '0');
            if (value > 4294967295ULL) return false;
            set.remove_prefix(1);
        }
        return true;
    };
    for (;;) {
        if (!seq_number()) return false;
        if (!set.empty() && set.front() == ':') {
            set.remove_prefix(1);
            if (!seq_number()) return false;
        }
        if (set.empty()) return true;
        if (set.front() != ',') return false;
        set.remove_prefix(1);
    }
}

void check_uid_set(std::string_view uid_set) {
    if (!is_sequence_set(uid_set)) throw std::runtime_error("Invalid IMAP UID set");
}

// Search criteria go on the command line as the user wrote them, so they
// must be IMAP's tokens on one line: a literal ("{5}" and its forms) needs
// its bytes sent after the server's go-ahead, on lines of their own, which
// a criteria text cannot hold; a string needs its closing quote. Checked
// before any connection is made.
void check_search_criteria(std::string_view criteria) {
    check_remote_parameter(criteria, "IMAP search criteria");
    bool quoted = false;
    for (std::size_t at = 0; at < criteria.size(); ++at) {
        const char c = criteria[at];
        if (quoted) {
            if (c == '\\') {
                if (at + 1 == criteria.size() || (criteria[at + 1] != '"' && criteria[at + 1] != '\\')) {
                    throw std::runtime_error("IMAP search criteria hold a backslash that escapes neither \" nor \\");
                }
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            throw std::runtime_error("IMAP search criteria cannot hold a literal ({N}); give the string in double quotes");
        }
    }
    if (quoted) throw std::runtime_error("IMAP search criteria hold a quoted string that is not closed");
}

// The folder goes out as a quoted string, which holds ASCII text only; a
// name beyond ASCII is spelled in modified UTF-7, as the server lists it.
void check_folder(std::string_view folder) {
    for (const char c : folder) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw std::runtime_error("IMAP folder must be ASCII; give a name beyond ASCII in modified UTF-7");
        }
    }
}

// The POP3 commands of a run, on one connection that libcurl opened and
// logged in on and that is then spoken over directly: only the answer's own
// "." line says a message is whole, and libcurl takes a connection that
// closes before it for the end of the message. A refusal is a whole answer
// and the session goes on; after any other failure the next command opens a
// new connection.
class Pop3Session {
public:
    Pop3Session(const RemoteOptions& options, const std::string& url) : options_(options), url_(url) {}
    Pop3Session(const Pop3Session&) = delete;
    Pop3Session& operator=(const Pop3Session&) = delete;
    ~Pop3Session() { quit(); }

    // Connects and logs in. A login that fails is the source's failure,
    // whether a listing comes first or one message alone is fetched.
    void open() {
        if (!connection_) connection_ = std::make_unique<remote_detail::RawConnection>(options_, url_);
    }

    // Sends `command` and puts the data lines of its answer in `body`; a
    // stream that ends before them throws `cut_off`.
    void exchange(const std::string& command, std::string& body,
                  const char* cut_off = remote_detail::kPop3CutOff) {
        body.clear();
        bool accepted = false;
        try {
            if (!connection_) connection_ = std::make_unique<remote_detail::RawConnection>(options_, url_);
            connection_->send(command + "\r\n", reader_.arrivals());
            connection_->begin_wait();
            accepted = reader_.status(*connection_);
            if (accepted) reader_.data(*connection_, options_.max_response_bytes, body, cut_off);
        } catch (const remote_detail::Pop3AnswerTooLarge&) {
            // Read through to its end: the session goes on.
            throw;
        } catch (...) {
            body.clear();
            connection_.reset();
            reader_.reset();
            throw;
        }
        if (!accepted) throw std::runtime_error(remote_detail::refused_pop3_command_text());
    }

private:
    // Ends the session as a client does: QUIT, its answer awaited, then the
    // close. (A connection that failed was closed already.)
    void quit() noexcept {
        if (!connection_) return;
        try {
            connection_->send("QUIT\r\n", reader_.arrivals());
            connection_->begin_wait();
            reader_.status(*connection_);
        } catch (const std::exception&) {
            // The server went first, or the time ran out: the connection is
            // closed all the same.
        }
        connection_.reset();
    }

    const RemoteOptions& options_;
    const std::string& url_;
    std::unique_ptr<remote_detail::RawConnection> connection_;
    remote_detail::Pop3AnswerReader reader_;
};

void fetch_pop3_message(Pop3Session& session, const RemoteOptions& options, std::uint64_t number,
                        SourceRecord& record) {
    const std::string n = std::to_string(number);
    if (options.top_lines != 0) {
        record.warnings.push_back("POP3 TOP returned a partial message");
        session.exchange("TOP " + n + " " + std::to_string(options.top_lines), record.raw);
    } else {
        session.exchange("RETR " + n, record.raw);
    }
}

// The folder as an IMAP quoted string (CR, LF and NUL were refused with the
// folder's URL).
std::string quoted_mailbox(std::string_view folder) {
    std::string quoted = "\"";
    for (const char c : folder) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string imap_search_command(const RemoteOptions& options) {
    if (!options.uid_set.empty()) {
        check_uid_set(options.uid_set);
        return "UID SEARCH UID " + options.uid_set;
    }
    const std::string criteria = options.search.empty() ? std::string("ALL") : options.search;
    check_search_criteria(criteria);
    return "UID SEARCH " + criteria;
}

std::vector<Pop3ListingEntry> list_pop3(Pop3Session& session, const RemoteOptions& options) {
    if (!options.pop3_message.empty()) {
        std::uint64_t number = 0;
        if (!parse_decimal_u64(options.pop3_message, number) || number == 0) {
            throw std::runtime_error("POP3 message must be a positive numeric index");
        }
        session.open();
        return {Pop3ListingEntry{number, {}}};
    }
    std::string answer;
    session.exchange("UIDL", answer, remote_detail::kPop3ListingCutOff);
    return parse_pop3_listing(answer);
}

}  // namespace

const char* tls_mode_name(TlsMode mode) {
    switch (mode) {
    case TlsMode::implicit:
        return "implicit";
    case TlsMode::starttls:
        return "starttls";
    case TlsMode::required:
        return "required";
    case TlsMode::off:
        return "off";
    }
    return "unknown";
}

const char* auth_mode_name(AuthMode mode) {
    switch (mode) {
    case AuthMode::auto_:
        return "auto";
    case AuthMode::none:
        return "none";
    case AuthMode::password:
        return "password";
    case AuthMode::oauth2:
        return "oauth2";
    }
    return "unknown";
}

std::uint64_t fetch_remote_messages(const RemoteOptions& options, const SourceRequest& request,
                                    const RecordHandler& handler) {
    const bool imap = options.protocol == SourceKind::imap;
    struct Prepared {
        std::string source_url;
        std::string server_url;
        std::string backend;
        std::string port;
    };
    // The source's own failures (its options, the login, the listing) leave
    // it as they are; only a message's own failures are its record's.
    const Prepared prepared = [&] {
        if (options.protocol == SourceKind::smtp) {
            throw std::runtime_error("SMTP is diagnostic-only and cannot be used as a message source");
        }
        if (!imap && options.protocol != SourceKind::pop3) {
            throw std::runtime_error("Remote message sources are imap and pop3 only");
        }
        // The option checks come before any connection is made.
        if (imap && !options.uid_set.empty()) check_uid_set(options.uid_set);
        if (imap && options.uid_set.empty() && !options.search.empty()) check_search_criteria(options.search);
        Prepared made;
        made.source_url = build_remote_url(options, imap);
        if (imap) check_folder(options.folder);
        made.server_url = imap ? build_remote_url(options, false) : made.source_url;
        made.backend = remote_backend_text();
        made.port = std::to_string(remote_port(options));
        return made;
    }();
    const std::string& source_url = prepared.source_url;
    const std::string& server_url = prepared.server_url;
    const char* const tls = tls_mode_name(options.tls_mode);
    const char* const auth = auth_word(options);
    // Metadata entries 1 to 7, before anything is fetched.
    // `uidl` is POP3's, empty for IMAP.
    auto make_record = [&](std::uint64_t position, std::uint64_t number, const std::string& uidl) {
        const std::string id = std::to_string(number);
        SourceRecord record;
        record.index = position;
        record.kind = source_kind_name(options.protocol);
        record.source = source_url;
        record.metadata.push_back({"backend", prepared.backend});
        record.metadata.push_back({"server", options.server});
        record.metadata.push_back({"port", prepared.port});
        if (imap) {
            record.key = "UID=" + id;
            record.metadata.push_back({"folder", options.folder});
            record.metadata.push_back({"uid", id});
        } else {
            record.key = uidl.empty() ? "message=" + id : uidl;
            record.metadata.push_back({"message_number", id});
            if (!uidl.empty()) record.metadata.push_back({"uidl", uidl});
        }
        record.metadata.push_back({"tls", tls});
        record.metadata.push_back({"auth", auth});
        return record;
    };

    RecordGate gate(request, handler);
    // What a server gave a record (its metadata answer, its flags, its
    // UIDL, an error about its answer) is shown in the report: a secret the
    // server echoed in it is masked there, in one place for both protocols.
    const auto deliver = [&gate, &options](SourceRecord&& record) {
        remote_detail::mask_record_secrets(record, options);
        return gate.hand_over(std::move(record));
    };

    if (imap) {
        // The folder is opened read-only: libcurl would SELECT it for a URL
        // that names it, which clears the \Recent flags and may update the
        // folder's state. Every command goes to the server URL, on the folder
        // examined here.
        const std::string examine = "EXAMINE " + quoted_mailbox(options.folder);
        // The listing and the messages share one connection.
        remote_detail::ImapPipeline pipeline(options, server_url);
        pipeline.exchange(examine);
        // The UIDs are read from the answer's lines alone: the transcript
        // repeats them and is cut at 1 MiB, where a number cut short would
        // list a message that is not in the folder.
        const std::vector<std::uint32_t> listing = pipeline.search(imap_search_command(options));
        const std::string no_uidl;
        // The gate selects the messages as it does for every source; the
        // pipeline takes a few ahead of handing them over.
        std::uint64_t position = 0;
        const remote_detail::NextImapMessage next = [&](SourceRecord& record, std::uint64_t& uid) {
            while (++position <= listing.size()) {
                const RecordGate::Verdict verdict = gate.admit(position);
                if (verdict == RecordGate::Verdict::skip) continue;
                if (verdict == RecordGate::Verdict::stop) return false;
                uid = listing[position - 1];
                record = make_record(position, uid, no_uidl);
                return true;
            }
            return false;
        };
        if (listing.empty()) return 0;
        pipeline.fetch(examine, next, deliver);
        return gate.handed_over();
    }

    Pop3Session session(options, server_url);
    const std::vector<Pop3ListingEntry> listing = list_pop3(session, options);
    for (std::uint64_t position = 1; position <= listing.size(); ++position) {
        const RecordGate::Verdict verdict = gate.admit(position);
        if (verdict == RecordGate::Verdict::skip) continue;
        if (verdict == RecordGate::Verdict::stop) break;
        const Pop3ListingEntry& entry = listing[position - 1];
        SourceRecord record = make_record(position, entry.number, entry.uidl);
        try {
            fetch_pop3_message(session, options, entry.number, record);
        } catch (const std::exception& failure) {
            // A failed fetch is the record's error; what a partial fetch
            // gathered is not the message.
            record.raw.clear();
            record.error = failure.what();
        }
        if (!deliver(std::move(record))) break;
    }
    return gate.handed_over();
}

}  // namespace tarnwick
