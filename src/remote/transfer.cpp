// One blocking libcurl transfer: the options in their fixed order, the body
// and the transcript captured under byte caps, and the outcome read back.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "remote/detail/curl_api.h"
#include "remote/detail/login.h"
#include "remote/detail/messages.h"
#include "remote/detail/raw_connection.h"
#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"
#include "util/util.h"

namespace tarnwick {

namespace remote_detail {

namespace {
// The note libcurl writes when it clipped a response line.
constexpr std::string_view kClippedLineNote = "Excessive server response line length";
}  // namespace

std::uint64_t server_response_cap(std::uint64_t max_response_bytes) {
    return max_response_bytes > std::numeric_limits<std::uint64_t>::max() - kTranscriptCap
               ? std::numeric_limits<std::uint64_t>::max()
               : max_response_bytes + kTranscriptCap;
}

size_t on_response_body(char* data, size_t size, size_t count, void* user) {
    ResponseBodySink& sink = *static_cast<ResponseBodySink*>(user);
    if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) {
        sink.overflow = true;
        return 0;
    }
    const std::uint64_t n = static_cast<std::uint64_t>(size) * count;
    if (n > sink.max_bytes || sink.max_bytes - n < sink.bytes.size()) {
        sink.overflow = true;
        return 0;
    }
    sink.bytes.append(data, n);
    return n;
}

void append_transcript(TranscriptSink& sink, std::string_view prefix, std::string_view chunk) {
    if (!sink.keep_transcript || sink.transcript.size() >= sink.transcript_cap) return;
    std::uint64_t room = sink.transcript_cap - sink.transcript.size();
    if (prefix.size() <= room) {
        sink.transcript += prefix;
        room -= prefix.size();
    }
    sink.transcript += chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room)));
}

// libcurl asks this now and then while it waits (about once a second when
// nothing arrives): a run that has stopped ends the transfer there.
int on_transfer_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return platform::wait_stop_requested() || platform::wait_deadline_passed() ? 1 : 0;
}

int on_protocol_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    TranscriptSink& sink = *static_cast<TranscriptSink*>(user);
    const std::string_view chunk(data, size);
    switch (type) {
    case CURLINFO_HEADER_IN:
        if (chunk.size() > sink.server_response_cap ||
            sink.server_response_cap - chunk.size() < sink.server_response.size()) {
            sink.overflow = true;
        } else {
            sink.server_response += chunk;
        }
        append_transcript(sink, "S: ", chunk);
        break;
    case CURLINFO_DATA_IN:
        append_transcript(sink, "S: ", chunk);
        break;
    case CURLINFO_TEXT:
        if (chunk.substr(0, kClippedLineNote.size()) == kClippedLineNote) sink.line_clipped = true;
        append_transcript(sink, "# ", chunk);
        break;
    default:
        // What the program sends (login and authentication lines included)
        // and raw TLS records are never recorded.
        break;
    }
    return 0;
}

}  // namespace remote_detail

namespace {

using namespace remote_detail;

// libcurl's default receive buffer (16 KiB) clips a longer server line to a
// few bytes and goes on as if nothing happened; this one holds any line a
// mail server sends in practice, and a longer one fails the transfer.
constexpr long kReceiveBufferBytes = 1048576;

// Owns the easy handle; every way out of a transfer releases it.
class EasyHandle {
public:
    EasyHandle() : handle_(curl_api().easy_init()) {
        if (handle_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() { curl_api().easy_cleanup(handle_); }
    CURL* get() const { return handle_; }

private:
    CURL* handle_;
};

std::string curl_error_text(CURLcode code) { return curl_api().easy_strerror(code); }

void set_string_option(CURL* handle, CURLoption option, const char* value, const char* name) {
    const CURLcode code = curl_api().easy_setopt(handle, option, value);
    if (code != CURLE_OK) throw std::runtime_error(std::string(name) + ": " + curl_error_text(code));
}

void set_long_option(CURL* handle, CURLoption option, long value, const char* name) {
    const CURLcode code = curl_api().easy_setopt(handle, option, value);
    if (code != CURLE_OK) throw std::runtime_error(std::string(name) + ": " + curl_error_text(code));
}

// The callback and data options are set with a fixed failure text.
template <typename Value>
void set_fixed_option(CURL* handle, CURLoption option, Value value, const char* failure) {
    if (curl_api().easy_setopt(handle, option, value) != CURLE_OK) throw std::runtime_error(failure);
}

void refuse_plaintext(const RemoteOptions& options) {
    if (options.tls_mode == TlsMode::off && !options.allow_insecure_plaintext) {
        throw std::runtime_error("Refusing to send credentials over plaintext; use TLS or --allow-insecure-plaintext");
    }
}

constexpr const char* kPasswordMissing = "Password authentication requires --user and a password";
constexpr const char* kTokenMissing = "OAuth 2.0 authentication requires --user and an access token";

// The mechanisms libcurl may choose from with a token: only the two that
// carry one. Left to itself libcurl prefers GSSAPI for a user name with a
// domain, which a server may offer with no way to serve it.
constexpr const char* kBearerMechanisms = "AUTH=OAUTHBEARER;AUTH=XOAUTH2";

void set_password_credentials(CURL* handle, const RemoteOptions& options) {
    set_string_option(handle, CURLOPT_USERNAME, options.user.c_str(), "CURLOPT_USERNAME");
    set_string_option(handle, CURLOPT_PASSWORD, options.password.c_str(), "CURLOPT_PASSWORD");
}

void set_bearer_credentials(CURL* handle, const RemoteOptions& options) {
    set_string_option(handle, CURLOPT_USERNAME, options.user.c_str(), "CURLOPT_USERNAME");
    set_string_option(handle, CURLOPT_XOAUTH2_BEARER, options.oauth_token.c_str(), "CURLOPT_XOAUTH2_BEARER");
    set_string_option(handle, CURLOPT_LOGIN_OPTIONS, kBearerMechanisms, "CURLOPT_LOGIN_OPTIONS");
}

enum class Credentials { none, password, bearer };

// Every login line is built from the user name and the secret, by libcurl or
// by the program's own login: a line break in either would end that line
// early and send the rest as a command of its own.
Credentials sendable(Credentials credentials, const RemoteOptions& options) {
    if (credentials == Credentials::none) return credentials;
    check_remote_parameter(options.user, "Remote user");
    if (credentials == Credentials::bearer) {
        check_remote_parameter(options.oauth_token.view(), "OAuth token");
        // A bearer message parts its fields with ^A (RFC 7628, and XOAUTH2
        // alike): one in the user or the token would start a field of its own.
        for (const auto& [value, label] : {std::pair{std::string_view(options.user), "Remote user"},
                                           std::pair{options.oauth_token.view(), "OAuth token"}}) {
            if (value.find('\x01') != std::string_view::npos) {
                throw std::runtime_error(std::string(label) + " contains a forbidden control character");
            }
        }
    } else {
        check_remote_parameter(options.password.view(), "Remote password");
    }
    return credentials;
}

// Which credentials the options send, after their refusals.
Credentials chosen_credentials(const RemoteOptions& options) {
    switch (options.auth_mode) {
    case AuthMode::none:
        return Credentials::none;
    case AuthMode::auto_:
        // A token wins over a password; with neither nothing is sent, so
        // nothing needs refusing.
        if (!options.oauth_token.empty()) {
            refuse_plaintext(options);
            if (options.user.empty()) throw std::runtime_error(kTokenMissing);
            return Credentials::bearer;
        }
        if (!options.password.empty()) {
            refuse_plaintext(options);
            if (options.user.empty()) throw std::runtime_error(kPasswordMissing);
            return Credentials::password;
        }
        return Credentials::none;
    case AuthMode::password:
        refuse_plaintext(options);
        if (options.user.empty() || options.password.empty()) throw std::runtime_error(kPasswordMissing);
        return Credentials::password;
    case AuthMode::oauth2:
        refuse_plaintext(options);
        if (options.user.empty() || options.oauth_token.empty()) throw std::runtime_error(kTokenMissing);
        return Credentials::bearer;
    }
    return Credentials::none;
}

// Sets the credentials libcurl logs in with. With `own_login` none is given
// to libcurl: the caller logs in with them, and a refused login can still
// end its session as a client does (libcurl closes the connection at once).
// Returns the credentials chosen.
Credentials set_credentials(CURL* handle, const RemoteOptions& options, bool own_login) {
    const Credentials credentials = sendable(chosen_credentials(options), options);
    if (own_login) return credentials;
    if (credentials == Credentials::bearer) {
        set_bearer_credentials(handle, options);
    } else if (credentials == Credentials::password) {
        set_password_credentials(handle, options);
    }
    return credentials;
}

// libcurl builds each command it sends in a buffer of at most 64 KiB and
// reports a longer one as out of memory. A login whose base64 form comes
// near that size (a secret may be 64 KiB) is then what failed, and saying so
// tells the user what to change.
constexpr std::size_t kLongestCommand = 65536;

std::string transfer_failure(CURLcode code, const RemoteOptions& options) {
    // A transfer the run's clock ended fails with the clock's error.
    platform::check_wait_deadline();
    if (code == CURLE_OUT_OF_MEMORY) {
        const std::size_t secret = std::max(options.password.size(), options.oauth_token.size());
        const std::size_t login = options.user.size() + secret + options.server.size() + 64;
        if (login / 3 * 4 + 4 >= kLongestCommand - 64) {
            return "Remote transfer failed: the login line is longer than libcurl accepts (64 KiB); "
                   "the password or token is too long to send";
        }
    }
    return "Remote transfer failed: " + curl_error_text(code);
}

void info_text(CURL* handle, CURLINFO info, std::string& into) {
    char* text = nullptr;
    if (curl_api().easy_getinfo(handle, info, &text) != CURLE_OK || text == nullptr) {
        into.clear();
    } else {
        into.assign(text);
    }
}

}  // namespace

struct RemoteSession::State {
    explicit State(const RemoteOptions& settings) : options(settings) {}
    const RemoteOptions& options;
    EasyHandle easy;
    ResponseBodySink body;
    TranscriptSink transcript;
    std::string url;      // the URL set on the handle, empty before the first
    std::string request;  // the custom request set on the handle
};

// Every option of a transfer but its URL and request, in their fixed order.
// Returns the credentials chosen (see set_credentials).
Credentials configure_handle(CURL* handle, const RemoteOptions& options, ResponseBodySink& body,
                             TranscriptSink& transcript, bool own_login = false) {
    body.max_bytes = options.max_response_bytes;
    transcript.server_response_cap = server_response_cap(options.max_response_bytes);

    set_string_option(handle, CURLOPT_PROTOCOLS_STR, remote_scheme(options.protocol, options.tls_mode).c_str(),
                      "CURLOPT_PROTOCOLS_STR");
    set_long_option(handle, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    set_long_option(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED), "CURLOPT_NETRC");
    set_string_option(handle, CURLOPT_PROXY, "", "CURLOPT_PROXY");
    set_long_option(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout_seconds),
                    "CURLOPT_CONNECTTIMEOUT");
    set_long_option(handle, CURLOPT_TIMEOUT, static_cast<long>(options.timeout_seconds), "CURLOPT_TIMEOUT");
    set_long_option(handle, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L, "CURLOPT_SSL_VERIFYPEER");
    set_long_option(handle, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L, "CURLOPT_SSL_VERIFYHOST");
    set_long_option(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "CURLOPT_SSLVERSION");
    if (options.tls_mode != TlsMode::implicit) {
        const long use_ssl = options.tls_mode == TlsMode::off ? static_cast<long>(CURLUSESSL_NONE)
                                                              : static_cast<long>(CURLUSESSL_ALL);
        set_long_option(handle, CURLOPT_USE_SSL, use_ssl, "CURLOPT_USE_SSL");
    }
    if (!options.ca_file.empty()) {
        set_string_option(handle, CURLOPT_CAINFO, path_to_utf8(options.ca_file).c_str(), "CURLOPT_CAINFO");
    }
    if (!options.pinned_public_key.empty()) {
        set_string_option(handle, CURLOPT_PINNEDPUBLICKEY, options.pinned_public_key.c_str(),
                          "CURLOPT_PINNEDPUBLICKEY");
    }
    const Credentials credentials = set_credentials(handle, options, own_login);
    set_long_option(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes, "CURLOPT_BUFFERSIZE");
    set_fixed_option(handle, CURLOPT_WRITEFUNCTION, &on_response_body, "CURLOPT_WRITEFUNCTION failed");
    set_fixed_option(handle, CURLOPT_WRITEDATA, static_cast<void*>(&body), "CURLOPT_WRITEDATA failed");
    set_long_option(handle, CURLOPT_VERBOSE, 1L, "CURLOPT_VERBOSE");
    set_fixed_option(handle, CURLOPT_DEBUGFUNCTION, &on_protocol_debug, "CURLOPT_DEBUGFUNCTION failed");
    set_fixed_option(handle, CURLOPT_DEBUGDATA, static_cast<void*>(&transcript), "CURLOPT_DEBUGDATA failed");
    set_fixed_option(handle, CURLOPT_XFERINFOFUNCTION, &on_transfer_progress, "CURLOPT_XFERINFOFUNCTION failed");
    set_long_option(handle, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
    return credentials;
}

RemoteSession::RemoteSession(const RemoteOptions& options) {
    ensure_curl_initialized();
    auto state = std::make_unique<State>(options);
    configure_handle(state->easy.get(), options, state->body, state->transcript);
    state_ = std::move(state);
}

RemoteSession::~RemoteSession() = default;

RemoteResponse RemoteSession::perform(const std::string& url, std::string_view command) {
    State& state = *state_;
    const RemoteOptions& options = state.options;
    CURL* const handle = state.easy.get();
    RemoteResponse response;
    // Each transfer starts with empty captures; the connection, its login and
    // the folder libcurl selected stay for the next one.
    state.body.bytes.clear();
    state.body.overflow = false;
    state.transcript.transcript.clear();
    state.transcript.server_response.clear();
    state.transcript.keep_transcript = true;
    state.transcript.overflow = false;
    state.transcript.line_clipped = false;

    // libcurl copies the URL and the request; an unchanged one is not set again.
    if (url != state.url) {
        state.url.clear();
        set_string_option(handle, CURLOPT_URL, url.c_str(), "CURLOPT_URL");
        state.url = url;
    }
    if (!command.empty()) {
        check_remote_parameter(command, "Remote command");
        state.request.assign(command);
        set_string_option(handle, CURLOPT_CUSTOMREQUEST, state.request.c_str(), "CURLOPT_CUSTOMREQUEST");
    } else {
        set_string_option(handle, CURLOPT_CUSTOMREQUEST, nullptr, "CURLOPT_CUSTOMREQUEST");
    }

    const CURLcode result = curl_api().easy_perform(handle);
    // A body at the limit makes libcurl fail with a write error; the size
    // message says what happened.
    if (state.body.overflow || state.transcript.overflow) {
        throw std::runtime_error(remote_detail::kResponseTooLarge);
    }
    // libcurl keeps going after clipping a line, so what it delivered is no
    // longer the server's data.
    if (state.transcript.line_clipped) {
        throw std::runtime_error(remote_detail::kLineTooLong);
    }
    if (result != CURLE_OK) throw std::runtime_error(transfer_failure(result, options));

    response.body.swap(state.body.bytes);
    response.transcript.swap(state.transcript.transcript);
    response.server_response.swap(state.transcript.server_response);
    // A server that echoes a command back (some do in their error lines) must
    // not carry the secret into what may be shown or written.
    mask_remote_secrets(response.transcript, options);
    long code = 0;
    curl_api().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    response.response_code = static_cast<std::int32_t>(code);
    info_text(handle, CURLINFO_PRIMARY_IP, response.primary_ip);
    info_text(handle, CURLINFO_LOCAL_IP, response.local_ip);
    return response;
}

namespace remote_detail {

std::string refused_command_text() { return "Remote transfer failed: " + curl_error_text(CURLE_QUOTE_ERROR); }

std::string refused_pop3_command_text() {
    return "Remote transfer failed: " + curl_error_text(CURLE_WEIRD_SERVER_REPLY);
}

constexpr std::size_t kRawReceiveChunk = 65536;

struct RawConnection::State {
    EasyHandle easy;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kRawReceiveChunk);
    ResponseBodySink body;
    TranscriptSink transcript;
    curl_socket_t socket = CURL_SOCKET_BAD;
    // Set once libcurl has connected when the transcript is kept: from then
    // on the server's bytes are recorded here, a line at a time.
    bool recording = false;
    bool at_line_start = true;
    int timeout_ms = -1;
    std::int64_t deadline_ns = 0;  // of the awaited answer; 0 before the first
    bool closed_by_peer = false;
    std::string unread;  // taken off the connection by a reader, not yet used
};

RawConnection::RawConnection(const RemoteOptions& options, const std::string& url, bool keep_transcript) {
    ensure_curl_initialized();
    auto state = std::make_unique<State>();
    CURL* const handle = state->easy.get();
    const Credentials credentials = configure_handle(handle, options, state->body, state->transcript, true);
    // Only the login's lines pass through libcurl; nobody reads them unless
    // the caller keeps the transcript.
    state->transcript.keep_transcript = keep_transcript;
    set_string_option(handle, CURLOPT_URL, url.c_str(), "CURLOPT_URL");
    set_long_option(handle, CURLOPT_CONNECT_ONLY, 1L, "CURLOPT_CONNECT_ONLY");
    const CURLcode result = curl_api().easy_perform(handle);
    if (state->transcript.line_clipped) {
        throw std::runtime_error(remote_detail::kLineTooLong);
    }
    if (result != CURLE_OK) throw std::runtime_error(transfer_failure(result, options));
    const CURLcode code = curl_api().easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &state->socket);
    if (code != CURLE_OK || state->socket == CURL_SOCKET_BAD) {
        throw std::runtime_error("Remote transfer failed: " + curl_error_text(code != CURLE_OK ? code : CURLE_COULDNT_CONNECT));
    }
    // The time a transfer may take is here the time one awaited answer may
    // take, so a server that sends a byte now and then cannot hold a run.
    if (options.timeout_seconds > 0) {
        state->timeout_ms = static_cast<int>(std::min<std::int32_t>(options.timeout_seconds, 2000000) * 1000);
    }
    // What passes from here on is the caller's to see.
    set_long_option(handle, CURLOPT_VERBOSE, 0L, "CURLOPT_VERBOSE");
    // The server's lines while libcurl connected: its greeting and its
    // capabilities, which the login chooses from.
    const std::string server_lines = keep_transcript ? state->transcript.server_response
                                                     : std::move(state->transcript.server_response);
    if (!keep_transcript) state->transcript.server_response.clear();
    state->recording = keep_transcript;
    state_ = std::move(state);
    if (credentials == Credentials::password) log_in_with_password(*this, options, server_lines);
    if (credentials == Credentials::bearer) log_in_with_token(*this, options, server_lines);
}

RawConnection::~RawConnection() = default;

namespace {

[[noreturn]] void raw_failure(CURLcode code) {
    platform::check_wait_deadline();
    throw std::runtime_error("Remote transfer failed: " + curl_error_text(code));
}

// Server bytes as a transfer's debug callback keeps them: whole in the
// server response (within its cap), and in the transcript behind "S: " at
// the start of each line.
void record_server_bytes(TranscriptSink& sink, bool& at_line_start, std::string_view chunk) {
    if (chunk.size() > sink.server_response_cap || sink.server_response_cap - chunk.size() < sink.server_response.size()) {
        sink.overflow = true;
    } else {
        sink.server_response += chunk;
    }
    while (!chunk.empty()) {
        const std::size_t lf = chunk.find('\n');
        const std::size_t end = lf == std::string_view::npos ? chunk.size() : lf + 1;
        append_transcript(sink, at_line_start ? "S: " : "", chunk.substr(0, end));
        at_line_start = lf != std::string_view::npos;
        chunk.remove_prefix(end);
    }
}

// One read of what has arrived; false when nothing has (libcurl would wait).
// The read goes to a buffer of its own: growing `into` for it would clear
// every byte it might take. `record` is shown what was read.
template <class Record>
bool receive_once(CURL* handle, char* buffer, std::string& into, bool& closed_by_peer, Record&& record) {
    std::size_t got = 0;
    const CURLcode code = curl_api().easy_recv(handle, buffer, kRawReceiveChunk, &got);
    if (code == CURLE_OK) {
        into.append(buffer, got);
        record(std::string_view(buffer, got));
    }
    if (code == CURLE_AGAIN) return false;
    if (code != CURLE_OK) raw_failure(code);
    // A read of nothing is the server closing the connection.
    if (got == 0) {
        closed_by_peer = true;
        raw_failure(CURLE_RECV_ERROR);
    }
    return true;
}

}  // namespace

void RawConnection::record_arrival(std::string_view chunk) {
    State& state = *state_;
    if (state.recording) record_server_bytes(state.transcript, state.at_line_start, chunk);
}

void RawConnection::send(std::string_view bytes, std::string& arrived) {
    State& state = *state_;
    const auto record = [this](std::string_view chunk) { record_arrival(chunk); };
    while (!bytes.empty()) {
        std::size_t sent = 0;
        const CURLcode code = curl_api().easy_send(state.easy.get(), bytes.data(), bytes.size(), &sent);
        if (code == CURLE_OK) {
            bytes.remove_prefix(sent);
            continue;
        }
        // A server that stops taking commands may still have answers on
        // their way, and closes its side after them: those are read, and
        // the reading says how the connection ended.
        if (code == CURLE_SEND_ERROR) return;
        if (code != CURLE_AGAIN) raw_failure(code);
        const platform::SocketReady ready = platform::wait_socket(static_cast<int>(state.socket), true, state.timeout_ms);
        if (!ready.readable && !ready.writable) raw_failure(CURLE_OPERATION_TIMEDOUT);
        if (ready.readable) {
            receive_once(state.easy.get(), state.buffer.get(), arrived, state.closed_by_peer, record);
        }
    }
}

void RawConnection::begin_wait() {
    State& state = *state_;
    if (state.timeout_ms >= 0) state.deadline_ns = platform::steady_clock_ns() + std::int64_t{state.timeout_ms} * 1000000;
}

void RawConnection::receive(std::string& into) {
    State& state = *state_;
    const auto record = [this](std::string_view chunk) { record_arrival(chunk); };
    if (!state.unread.empty()) {
        into += state.unread;
        state.unread.clear();
        return;
    }
    while (!receive_once(state.easy.get(), state.buffer.get(), into, state.closed_by_peer, record)) {
        int left = state.timeout_ms;
        if (left >= 0 && state.deadline_ns != 0) {
            const std::int64_t now = platform::steady_clock_ns();
            left = now >= state.deadline_ns ? 0 : static_cast<int>((state.deadline_ns - now + 999999) / 1000000);
        }
        const platform::SocketReady ready = platform::wait_socket(static_cast<int>(state.socket), false, left);
        if (!ready.readable) raw_failure(CURLE_OPERATION_TIMEDOUT);
    }
}

bool RawConnection::closed_by_peer() const { return state_->closed_by_peer; }

void RawConnection::keep_unread(std::string&& bytes) { state_->unread.insert(0, bytes); }

RemoteResponse RawConnection::captured() {
    State& state = *state_;
    if (state.transcript.overflow) throw std::runtime_error(remote_detail::kResponseTooLarge);
    RemoteResponse response;
    response.transcript.swap(state.transcript.transcript);
    response.server_response.swap(state.transcript.server_response);
    long code = 0;
    curl_api().easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    response.response_code = static_cast<std::int32_t>(code);
    info_text(state.easy.get(), CURLINFO_PRIMARY_IP, response.primary_ip);
    info_text(state.easy.get(), CURLINFO_LOCAL_IP, response.local_ip);
    return response;
}

}  // namespace remote_detail

RemoteResponse perform_transfer(const RemoteOptions& options, const std::string& url, std::string_view command) {
    RemoteSession session(options);
    return session.perform(url, command);
}

}  // namespace tarnwick
