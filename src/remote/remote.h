// Remote mail through libcurl: sessions, URLs, the IMAP/POP3 source and the
// capability probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
    std::string credential_target;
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
    std::uint64_t max_messages = 0;
    RecordSelection selection;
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

// The process-wide libcurl global initialisation, done once behind a
// function-local static; later calls return at once. Every use of libcurl
// calls it first. Throws "curl_global_init failed: " + libcurl's text.
void ensure_curl_initialized();
// The exit handler the initialisation registers with atexit.
void cleanup_curl_at_exit();

// Runs the one-time libcurl initialisation, then names libcurl and its TLS library.
std::string remote_backend_text();

CapabilityReport probe_capabilities(const RemoteOptions& options);
void fetch_remote_messages(const RemoteOptions& options, const RecordHandler& handler);

}  // namespace tarnwick
