// The capability probe: one informational command, and the words of every
// server line that came back.
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "remote/detail/lines.h"
#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"
#include "util/util.h"

namespace tarnwick {

namespace {

using remote_detail::for_each_line;

// A list of words, each once, with a set of what it holds: a server may name
// any number of words, and scanning the list for each one would make a long
// answer cost quadratic time.
class UniqueWords {
public:
    explicit UniqueWords(std::vector<std::string>& list) : list_(list), seen_(list.begin(), list.end()) {}
    void add(std::string&& word) {
        if (seen_.insert(word).second) list_.push_back(std::move(word));
    }

private:
    std::vector<std::string>& list_;
    std::unordered_set<std::string> seen_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The capability words of an IMAP line: an untagged CAPABILITY response, or
// a [CAPABILITY ...] response code in any status line. A tagged completion
// text ("A3 OK Capability completed") names no capability.
bool imap_capability_text(std::string_view t, std::string_view& rest) {
    const std::string lower = ascii_lower(t);
    constexpr std::string_view kCode = "[capability ";
    const std::size_t code = lower.find(kCode);
    if (code != std::string::npos) {
        rest = t.substr(code + kCode.size());
        const std::size_t close = rest.find(']');
        if (close != std::string_view::npos) rest = rest.substr(0, close);
        return true;
    }
    constexpr std::string_view kUntagged = "* capability ";
    if (lower.compare(0, kUntagged.size(), kUntagged) == 0) {
        rest = t.substr(kUntagged.size());
        return true;
    }
    return false;
}

void read_line(SourceKind protocol, std::string_view line, UniqueWords& capabilities) {
    const std::string trimmed = trim_whitespace(line);
    std::string_view t = trimmed;
    if (t.size() >= 3 && t.substr(0, 3) == "S: ") {
        t.remove_prefix(3);
        if (t.empty()) return;
    }
    if (t.empty()) return;
    if (t.size() >= 2 && t.substr(0, 2) == "# ") return;
    std::string_view rest = t;
    switch (protocol) {
    case SourceKind::imap:
        if (!imap_capability_text(t, rest)) return;
        break;
    case SourceKind::pop3:
        if (t.front() == '+' || t.front() == '-' || t == ".") return;
        break;
    case SourceKind::smtp:
        if (t.size() < 4 || !is_digit(t[0]) || !is_digit(t[1]) || !is_digit(t[2]) || (t[3] != '-' && t[3] != ' ')) {
            return;
        }
        rest = t.substr(4);
        break;
    default:
        return;
    }
    std::vector<std::string> words = words_of(rest);
    if (words.empty()) return;
    const bool auth_line = (protocol == SourceKind::smtp && iequals(words.front(), "AUTH")) ||
                           (protocol == SourceKind::pop3 && iequals(words.front(), "SASL"));
    if (auth_line) {
        for (std::size_t i = 1; i < words.size(); ++i) words[i] = "AUTH=" + words[i];
        for (std::string& word : words) capabilities.add(std::move(word));
        return;
    }
    for (std::string& word : words) {
        if (iequals(word, "OK") || iequals(word, "completed")) continue;
        capabilities.add(std::move(word));
    }
}

bool starts_with_code(std::string_view line, std::string_view code) {
    return line.size() >= 4 && line.substr(0, 3) == code && (line[3] == ' ' || line[3] == '-');
}

// Whether the server accepted a login on this connection, read from its own
// replies. libcurl logs in whenever it has credentials, except where the
// protocol lets it skip: an IMAP server that greets with PREAUTH, an SMTP
// server that offers no AUTH (then only a 235 reply shows a login).
bool login_accepted(SourceKind protocol, std::string_view server_lines) {
    bool preauth = false;
    bool accepted = false;
    for_each_line(server_lines, [&](std::string_view raw) {
        const std::string line = trim_whitespace(raw);
        if (protocol == SourceKind::imap && ascii_lower(line).rfind("* preauth", 0) == 0) preauth = true;
        if (protocol == SourceKind::smtp && starts_with_code(line, "235")) accepted = true;
    });
    return protocol == SourceKind::smtp ? accepted : !preauth;
}

bool credentials_offered(const RemoteOptions& options) {
    switch (options.auth_mode) {
    case AuthMode::auto_:
        return !options.oauth_token.empty() || !options.password.empty();
    case AuthMode::none:
        return false;
    case AuthMode::password:
    case AuthMode::oauth2:
        return true;
    }
    return false;
}

}  // namespace

void add_unique_capability(std::vector<std::string>& list, std::string&& word) {
    for (const std::string& present : list) {
        if (present == word) return;
    }
    list.push_back(std::move(word));
}

void read_capability_lines(SourceKind protocol, std::string_view text, std::vector<std::string>& capabilities) {
    UniqueWords words(capabilities);
    for_each_line(text, [&](std::string_view line) { read_line(protocol, line, words); });
}

std::vector<std::string> authentication_mechanisms(const std::vector<std::string>& capabilities) {
    std::vector<std::string> mechanisms;
    UniqueWords unique(mechanisms);
    for (const std::string& capability : capabilities) {
        const std::size_t at = ascii_lower(capability).find("auth=");
        if (at == std::string::npos) continue;
        std::string mechanism = capability.substr(at + 5);
        if (mechanism.empty()) continue;
        unique.add(std::move(mechanism));
    }
    return mechanisms;
}

CapabilityReport probe_capabilities(const RemoteOptions& options) {
    const char* command = nullptr;
    switch (options.protocol) {
    case SourceKind::imap:
        command = "CAPABILITY";
        break;
    case SourceKind::pop3:
        command = "CAPA";
        break;
    case SourceKind::smtp:
        command = "NOOP";
        break;
    default:
        throw std::runtime_error("Capabilities supports imap, pop3, or smtp only");
    }
    CapabilityReport report;
    report.backend = remote_backend_text();
    report.protocol = source_kind_name(options.protocol);
    report.server = options.server;
    report.port = remote_port(options);
    report.tls_mode = tls_mode_name(options.tls_mode);

    const std::string url = build_remote_url(options, false);
    RemoteResponse response = perform_transfer(options, url, command);
    report.response_code = response.response_code;
    // The body is shown as the server's response and read for capabilities:
    // a server that echoes the secret back must not put it on the screen.
    remote_detail::mask_remote_secrets(response.body, options);

    std::string text;
    text.reserve(response.body.size() + 1 + response.transcript.size());
    text += response.body;
    text += '\n';
    text += response.transcript;
    read_capability_lines(options.protocol, text, report.capabilities);
    report.auth_mechanisms = authentication_mechanisms(report.capabilities);

    report.tls_verified = options.tls_mode != TlsMode::off && options.verify_tls;
    // Credentials offered are not a login: the report says what the
    // server's replies show.
    report.authenticated = credentials_offered(options) && login_accepted(options.protocol, response.server_response);
    if (!response.primary_ip.empty()) report.metadata.push_back({"primary_ip", response.primary_ip});
    if (!response.local_ip.empty()) report.metadata.push_back({"local_ip", response.local_ip});
    report.transcript = std::move(response.body);
    if (options.verbose_protocol) report.transcript += response.transcript;
    return report;
}

}  // namespace tarnwick
