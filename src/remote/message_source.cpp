// The IMAP and POP3 message source: one listing, then each selected message
// fetched into a record and handed over in listing order. The POP3 transfers
// of a run go over one easy handle, so the run costs one connection and one
// login however many messages it reads; IMAP lists on one connection and
// fetches on a second, with the commands of several messages in flight.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/decimal.h"
#include "remote/detail/imap_pipeline.h"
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

std::string joined(const RemoteResponse& response) {
    std::string text;
    text.reserve(response.body.size() + 1 + response.transcript.size());
    text += response.body;
    text += '\n';
    text += response.transcript;
    return text;
}

void check_uid_set(std::string_view uid_set) {
    for (const char c : uid_set) {
        const bool allowed = c == ' ' || c == '*' || c == ',' || c == ':' || (c >= '0' && c <= '9');
        if (!allowed) throw std::runtime_error("Invalid IMAP UID set");
    }
}

// The session and the response its fetches reuse, so the buffers of one
// message's transfers are grown once for the run.
struct Fetcher {
    RemoteSession& session;
    RemoteResponse scratch;
};

void fetch_pop3_message(Fetcher& fetcher, const RemoteOptions& options, const std::string& server_url,
                        std::uint64_t number, SourceRecord& record) {
    const std::string n = std::to_string(number);
    if (options.top_lines != 0) {
        record.warnings.push_back("POP3 TOP returned a partial message");
        fetcher.session.perform(server_url, "TOP " + n + " " + std::to_string(options.top_lines), fetcher.scratch,
                                Transcript::dropped);
    } else {
        fetcher.session.perform(build_pop3_message_url(server_url, n), "", fetcher.scratch, Transcript::dropped);
    }
    record.raw.assign(fetcher.scratch.body);
}

struct Listed {
    std::uint64_t id = 0;  // UID or POP3 message number
    std::string uidl;
};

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
    check_remote_parameter(criteria, "IMAP search criteria");
    return "UID SEARCH " + criteria;
}

std::vector<Listed> list_pop3(RemoteSession& session, const RemoteOptions& options, const std::string& server_url) {
    std::vector<Listed> listing;
    if (!options.pop3_message.empty()) {
        std::uint64_t number = 0;
        if (!parse_decimal_u64(options.pop3_message, number) || number == 0) {
            throw std::runtime_error("POP3 message must be a positive numeric index");
        }
        listing.push_back({number, {}});
        return listing;
    }
    // The listing is the answer's own body: the transcript repeats its lines
    // behind prefixes, and reading both would list every message twice.
    const RemoteResponse response = session.perform(server_url, "UIDL");
    for (Pop3ListingEntry& entry : parse_pop3_listing(response.body)) {
        listing.push_back({entry.number, std::move(entry.uidl)});
    }
    return listing;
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
    if (options.protocol == SourceKind::smtp) {
        throw std::runtime_error("SMTP is diagnostic-only and cannot be used as a message source");
    }
    if (!imap && options.protocol != SourceKind::pop3) {
        throw std::runtime_error("Remote message sources are imap and pop3 only");
    }
    // The option checks come before any connection is made.
    if (imap && !options.uid_set.empty()) check_uid_set(options.uid_set);
    if (imap && options.uid_set.empty() && !options.search.empty()) {
        check_remote_parameter(options.search, "IMAP search criteria");
    }

    const std::string source_url = build_remote_url(options, imap);
    const std::string server_url = imap ? build_remote_url(options, false) : source_url;
    const std::string backend = remote_backend_text();
    const std::string port = std::to_string(remote_port(options));
    const char* const tls = tls_mode_name(options.tls_mode);
    const char* const auth = auth_word(options);
    // Metadata entries 1 to 7, before anything is fetched.
    auto make_record = [&](std::uint64_t position, const Listed& entry) {
        const std::string id = std::to_string(entry.id);
        SourceRecord record;
        record.index = position;
        record.kind = source_kind_name(options.protocol);
        record.source = source_url;
        record.metadata.push_back({"backend", backend});
        record.metadata.push_back({"server", options.server});
        record.metadata.push_back({"port", port});
        if (imap) {
            record.key = "UID=" + id;
            record.metadata.push_back({"folder", options.folder});
            record.metadata.push_back({"uid", id});
        } else {
            record.key = entry.uidl.empty() ? "message=" + id : entry.uidl;
            record.metadata.push_back({"message_number", id});
            if (!entry.uidl.empty()) record.metadata.push_back({"uidl", entry.uidl});
        }
        record.metadata.push_back({"tls", tls});
        record.metadata.push_back({"auth", auth});
        return record;
    };

    RecordGate gate(request, handler);

    if (imap) {
        // The folder is opened read-only: libcurl would SELECT it for a URL
        // that names it, which clears the \Recent flags and may update the
        // folder's state. Every command goes to the server URL, on the folder
        // examined here.
        const std::string examine = "EXAMINE " + quoted_mailbox(options.folder);
        // The listing and the messages share one connection.
        remote_detail::ImapPipeline pipeline(options, server_url);
        pipeline.exchange(examine);
        std::vector<Listed> listing;
        for (const std::uint64_t uid :
             parse_imap_search(joined(pipeline.exchange(imap_search_command(options))), "* SEARCH")) {
            listing.push_back({uid, {}});
        }
        // Every record started is handed over unless the handler ends the
        // run, so counting the started ones is counting the handed-over ones.
        std::uint64_t position = 0;
        std::uint64_t started = 0;
        const remote_detail::NextImapMessage next = [&](SourceRecord& record, std::uint64_t& uid) {
            while (++position <= listing.size()) {
                if (!request.records.selects(position)) continue;
                if (request.max_messages != 0 && started >= request.max_messages) return false;
                ++started;
                record = make_record(position, listing[position - 1]);
                uid = listing[position - 1].id;
                return true;
            }
            return false;
        };
        if (listing.empty()) return 0;
        pipeline.fetch(examine, next, [&gate](SourceRecord&& record) { return gate.hand_over(std::move(record)); });
        return gate.handed_over();
    }

    RemoteSession session(options);
    Fetcher fetcher{session, {}};
    const std::vector<Listed> listing = list_pop3(session, options, server_url);
    for (std::uint64_t position = 1; position <= listing.size(); ++position) {
        const RecordGate::Verdict verdict = gate.admit(position);
        if (verdict == RecordGate::Verdict::skip) continue;
        if (verdict == RecordGate::Verdict::stop) break;
        SourceRecord record = make_record(position, listing[position - 1]);
        try {
            fetch_pop3_message(fetcher, options, source_url, listing[position - 1].id, record);
        } catch (const std::exception& failure) {
            // A failed fetch is the record's error; what a partial fetch
            // gathered is not the message.
            record.raw.clear();
            record.error = failure.what();
        }
        if (!gate.hand_over(std::move(record))) break;
    }
    return gate.handed_over();
}

}  // namespace tarnwick
