// Remote URLs: the server and folder come straight from the command line, so
// nothing that would add user information, a path, a query or a fragment
// gets past the checks before libcurl's URL interface composes the text.
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/detail/curl_api.h"
#include "remote/remote.h"

namespace tarnwick {

namespace {

using remote_detail::curl_api;

// Owns one libcurl URL handle; released on every path.
class UrlHandle {
public:
    // A throw here means the destructor never runs, so a constructed object holds a non-null
    // handle for its whole life.
    UrlHandle() : handle_(curl_api().url()) {
        if (handle_ == nullptr) throw std::runtime_error("curl_url allocation failed");
    }
    // A copy would clean up the same handle twice.
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_api().url_cleanup(handle_); }
    CURLU* get() const { return handle_; }

private:
    CURLU* handle_;
};

// A text libcurl allocated, copied out and handed back with curl_free.
class CurlText {
public:
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() {
        if (text_ != nullptr) curl_api().free(text_);
    }
    // Passed to libcurl as the place to write its pointer. Use it for one call per object: a
    // second write would replace the first pointer without freeing it.
    char** out() { return &text_; }
    const char* get() const { return text_; }

private:
    char* text_ = nullptr;
};

// Any refusal by libcurl becomes an exception naming the part and the numeric code, but not the
// value. The value goes over as a C string and would end at a NUL, which the server and folder
// checks refuse beforehand.
void set_url_part(CURLU* url, CURLUPart part, const std::string& value, unsigned int flags, const char* name) {
    const CURLUcode code = curl_api().url_set(url, part, value.c_str(), flags);
    if (code != CURLUE_OK) {
        throw std::runtime_error(std::string("Cannot set URL ") + name + " component (" +
                                 std::to_string(static_cast<int>(code)) + ")");
    }
}

// Only implicit TLS has a port of its own; starttls, required and off share the other one. Every
// kind besides IMAP and POP3 gets the SMTP ports, so refusing an unsupported protocol is left to
// `remote_scheme`.
std::uint16_t default_port(SourceKind protocol, TlsMode mode) {
    const bool implicit = mode == TlsMode::implicit;
    switch (protocol) {
    case SourceKind::imap: return implicit ? 993 : 143;
    case SourceKind::pop3: return implicit ? 995 : 110;
    default: return implicit ? 465 : 587;
    }
}

bool has_any_of(std::string_view text, std::string_view bytes) { return text.find_first_of(bytes) != std::string_view::npos; }

// The first call also refuses an empty server, which the later `front()` relies on.
void check_server(std::string_view server) {
    check_remote_parameter(server, "Remote server");
    if (has_any_of(server, "#/?@\\") || has_any_of(server, "\t ")) {
        throw std::runtime_error(
            "Remote server must be a hostname or IP address without userinfo, path, query, or fragment");
    }
    // Brackets must enclose the whole text, once. "[::1]" passes: 5 characters, with its only "]"
    // last. "[]" is too short, "[::1]x" does not end in "]", and without a leading "[" no bracket
    // may appear at all.
    bool brackets_ok;
    if (server.front() == '[') {
        brackets_ok = server.size() >= 3 && server.back() == ']' &&
                      server.find('[', 1) == std::string_view::npos && server.find(']') == server.size() - 1;
    } else {
        brackets_ok = !has_any_of(server, "[]");
    }
    if (!brackets_ok) throw std::runtime_error("Remote server contains malformed IPv6 brackets");
}

}  // namespace

void check_remote_parameter(std::string_view value, std::string_view label) {
    if (value.empty()) throw std::runtime_error(std::string(label) + " cannot be empty");
    // The explicit length 3 is needed: built from the bare literal, the view would end at its
    // leading NUL and match nothing.
    if (has_any_of(value, std::string_view("\0\n\r", 3))) {
        throw std::runtime_error(std::string(label) + " contains a forbidden control character");
    }
}

std::string remote_scheme(SourceKind protocol, TlsMode mode) {
    std::string scheme;
    switch (protocol) {
    case SourceKind::imap: scheme = "imap"; break;
    case SourceKind::pop3: scheme = "pop3"; break;
    case SourceKind::smtp: scheme = "smtp"; break;
    default: throw std::runtime_error("Remote protocol must be imap, pop3, or smtp");
    }
    // The other modes keep the bare scheme, so the URL alone does not tell starttls, required and
    // off apart.
    if (mode == TlsMode::implicit) scheme += 's';
    return scheme;
}

std::uint16_t remote_port(const RemoteOptions& options) {
    return options.port != 0 ? options.port : default_port(options.protocol, options.tls_mode);
}

// The checks run before a URL handle is allocated. The scheme is set before the port is worked
// out, so an unsupported protocol throws there and never reaches the default ports.
std::string build_remote_url(const RemoteOptions& options, bool with_folder) {
    check_server(options.server);
    // For other protocols the flag is dropped, and the folder is neither checked nor used.
    with_folder = with_folder && options.protocol == SourceKind::imap;
    if (with_folder) {
        check_remote_parameter(options.folder, "IMAP folder");
        if (has_any_of(options.folder, "?@#")) {
            throw std::runtime_error("IMAP folder must not contain '?', '#', or '@' (URL-structural characters)");
        }
    }
    UrlHandle url;
    set_url_part(url.get(), CURLUPART_SCHEME, remote_scheme(options.protocol, options.tls_mode), 0, "scheme");
    set_url_part(url.get(), CURLUPART_HOST, options.server, 0, "host");
    const std::uint16_t port = remote_port(options);
    set_url_part(url.get(), CURLUPART_PORT, std::to_string(port), 0, "port");
    // CURLU_URLENCODE makes libcurl percent-encode the folder: "My Mail" becomes "My%20Mail" in
    // the path.
    if (with_folder) set_url_part(url.get(), CURLUPART_PATH, options.folder, CURLU_URLENCODE, "path");

    CurlText text;
    const CURLUcode code = curl_api().url_get(url.get(), CURLUPART_URL, text.out(), 0);
    if (code != CURLUE_OK || text.get() == nullptr) {
        throw std::runtime_error("Cannot assemble the remote URL (" + std::to_string(static_cast<int>(code)) + ")");
    }
    // The return value is copied from libcurl's buffer before `text` is destroyed and frees it.
    return text.get();
}

std::string build_pop3_message_url(const std::string& base_url, const std::string& number) {
    UrlHandle url;
    // Parsing the base into its parts lets the path be replaced below while scheme, host and port
    // stay as they were.
    set_url_part(url.get(), CURLUPART_URL, base_url, 0, "base");
    std::string path = "/";
    {
        // The inner scope frees libcurl's text once the path is copied. If the path cannot be
        // read, "/" stands.
        CurlText current;
        if (curl_api().url_get(url.get(), CURLUPART_PATH, current.out(), 0) == CURLUE_OK && current.get() != nullptr) {
            path = current.get();
            if (path.empty()) path = "/";
            // Exactly one slash must separate base and number: for message 7, "/" gives "/7" and
            // "/a" gives "/a/7".
            if (path.back() != '/') path += '/';
        }
    }
    path += number;
    set_url_part(url.get(), CURLUPART_PATH, path, CURLU_URLENCODE, "path");
    CurlText text;
    if (curl_api().url_get(url.get(), CURLUPART_URL, text.out(), 0) != CURLUE_OK || text.get() == nullptr) {
        throw std::runtime_error("Cannot assemble the POP3 message URL");
    }
    return text.get();
}

}  // namespace tarnwick
