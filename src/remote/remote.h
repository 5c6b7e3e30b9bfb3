// Remote mail through libcurl: sessions, URLs, the IMAP/POP3 source and the
// capability probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sources.h"
#include "util/secret.h"
#include "util/util.h"

namespace tarnwick {

enum class TlsMode : std::int32_t { implicit = 0, starttls = 1, required = 2, off = 3 };
enum class AuthMode : std::int32_t { auto_ = 0, none = 1, password = 2, oauth2 = 3 };

struct RemoteOptions {
    SourceKind protocol = SourceKind::imap;
    std::string server;
    std::uint16_t port = 0;
    std::string user;
    Secret password;
    Secret oauth_token;
    std::string folder = "INBOX";
    std::string uid_set;
    std::string search;
    std::string pop3_message;
    std::uint64_t top_lines = 0;
    TlsMode tls_mode = TlsMode::implicit;
    AuthMode auth_mode = AuthMode::auto_;
    bool verify_tls = true;
    bool allow_insecure_plaintext = false;
    bool verbose_protocol = false;
    std::filesystem::path ca_file;
    std::string pinned_public_key;
    std::int32_t connect_timeout_seconds = 15;
    std::int32_t timeout_seconds = 60;
    std::uint64_t max_response_bytes = 268435456;
};

struct CapabilityReport {
    std::string backend;
    std::string protocol;
    std::string server;
    std::uint16_t port = 0;
    std::string tls_mode;
    bool tls_verified = false;
    bool authenticated = false;
    std::int32_t response_code = 0;
    std::vector<std::string> capabilities;
    std::vector<std::string> auth_mechanisms;
    std::vector<NameValue> metadata;
    std::string transcript;
};

// What one successful transfer returns.
struct RemoteResponse {
    std::string body;             // every byte of the write callback, at most the response size limit
    std::string transcript;       // "S: " server data and "# " libcurl notes, at most 1 MiB
    std::string server_response;  // the server's response lines, without prefixes
    std::int32_t response_code = 0;
    std::string primary_ip;
    std::string local_ip;
};

// The process-wide libcurl global initialisation, done once behind a
// function-local static; later calls return at once. Every use of libcurl
// calls it first. Throws "curl_global_init failed: " + libcurl's text.
void ensure_curl_initialized();
// The exit handler the initialisation registers with atexit.
void cleanup_curl_at_exit();

// Runs the one-time libcurl initialisation, then names libcurl and its TLS library.
std::string remote_backend_text();

// One blocking transfer with its own easy handle: `command` empty lets
// libcurl make its default request for the URL, otherwise it is the custom
// request. Nothing the program sends is recorded, and a password or token
// the server echoes back is masked in the transcript. The server response is
// left as the server sent it: it is read, never shown, and a message literal
// in it must keep its bytes.
RemoteResponse perform_transfer(const RemoteOptions& options, const std::string& url, std::string_view command);

// One easy handle for a run of transfers, so they share one connection, one
// login and the folder libcurl selected: each `perform` is a transfer as
// `perform_transfer` makes it. `options` must outlive the session.
class RemoteSession {
public:
    explicit RemoteSession(const RemoteOptions& options);
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;
    ~RemoteSession();
    RemoteResponse perform(const std::string& url, std::string_view command);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Throws label + " cannot be empty" or label + " contains a forbidden control
// character" (NUL, CR, LF).
void check_remote_parameter(std::string_view value, std::string_view label);
// "imap", "pop3" or "smtp", with an "s" for implicit TLS.
std::string remote_scheme(SourceKind protocol, TlsMode mode);

// `port`, or when it is 0 the protocol's default for the TLS mode (IMAP
// 993/143, POP3 995/110, SMTP 465/587).
std::uint16_t remote_port(const RemoteOptions& options);

// The server URL (and for IMAP with `with_folder` the folder as its path),
// composed by libcurl's URL interface after the server and folder checks.
std::string build_remote_url(const RemoteOptions& options, bool with_folder);
// The URL of POP3 message `number` (decimal text) under `base_url`.
std::string build_pop3_message_url(const std::string& base_url, const std::string& number);

// ---- Server responses ----
// Cut at every LF, one CR dropped from a line's end: one line more than LFs.
std::vector<std::string> split_lines(std::string_view text);

struct Pop3ListingEntry {
    std::uint64_t number = 0;  // never 0
    std::string uidl;          // trimmed, never empty
};
// The usable lines of a UIDL answer, sorted by number; other lines are skipped.
std::vector<Pop3ListingEntry> parse_pop3_listing(std::string_view text);

// The last complete {N} literal before the end or the first incomplete one.
// Throws "IMAP FETCH response did not contain a complete message literal" or,
// for N over `max_bytes`, "IMAP message exceeds configured maximum size".
std::string extract_imap_literal(std::string_view text, std::uint64_t max_bytes);

CapabilityReport probe_capabilities(const RemoteOptions& options);

// Hands one record per message that `selection` selects (its `records` and
// `max_messages`) to `handler`; returns how many. A failure of the source
// itself (its options, the login, the listing) is thrown; a failure of one
// message is its record's error, and what the handler throws passes through
// unchanged.
std::uint64_t fetch_remote_messages(const RemoteOptions& options, const SourceRequest& selection,
                                    const RecordHandler& handler);

// The words of the capability report and the --source metadata.
const char* tls_mode_name(TlsMode mode);
const char* auth_mode_name(AuthMode mode);
// Moves `word` to the end of `list` unless an equal one is there.
void add_unique_capability(std::vector<std::string>& list, std::string&& word);
// The capability words and mechanisms read from a probe's captured text.
void read_capability_lines(SourceKind protocol, std::string_view text, std::vector<std::string>& capabilities);
std::vector<std::string> authentication_mechanisms(const std::vector<std::string>& capabilities);

}  // namespace tarnwick
