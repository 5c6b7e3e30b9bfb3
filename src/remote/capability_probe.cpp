// The capability probe: one informational command, and the words of every
// server line that came back.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "remote/detail/imap_responses.h"
#include "remote/detail/lines.h"
#include "remote/detail/messages.h"
#include "remote/detail/pop3_answers.h"
#include "remote/detail/raw_connection.h"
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

// The next line of `in` from `at`, its line end kept, read off the
// connection as it comes.
std::string_view next_line(remote_detail::RawConnection& connection, std::string& in, std::size_t& at) {
    std::size_t lf = in.find('\n', at);
    while (lf == std::string::npos) {
        if (in.size() - at > remote_detail::kLongestLine) throw std::runtime_error(remote_detail::kLineTooLong);
        const std::size_t searched = in.size();
        connection.receive(in);
        lf = in.find('\n', searched);
    }
    if (lf - at > remote_detail::kLongestLine) throw std::runtime_error(remote_detail::kLineTooLong);
    const std::string_view line = std::string_view(in).substr(at, lf + 1 - at);
    at = lf + 1;
    return line;
}

// A command the server answered with a refusal: a whole answer, so the
// session is still in step.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The untagged lines of the answer to the IMAP command, up to its tagged
// completion, which must be OK.
std::string imap_answer(remote_detail::RawConnection& connection, std::string_view command, std::uint64_t max_bytes) {
    constexpr std::string_view kTag = "C1 ";
    std::string in;
    connection.send(std::string(kTag) + std::string(command) + "\r\n", in);
    connection.begin_wait();
    std::string body;
    std::size_t at = 0;
    for (;;) {
        const std::string_view line = next_line(connection, in, at);
        if (line.substr(0, kTag.size()) == kTag) {
            const std::string_view status = line.substr(kTag.size(), 3);
            if (status.size() == 3 && iequals(status.substr(0, 2), "OK") && is_blank(status[2])) return body;
            throw Refused(remote_detail::refused_command_text());
        }
        if (line.size() > max_bytes || max_bytes - line.size() < body.size()) {
            throw std::runtime_error(remote_detail::kResponseTooLarge);
        }
        body += line;
    }
}

// The data lines of the answer to the POP3 command, which must be "+OK".
std::string pop3_answer(remote_detail::RawConnection& connection, std::string_view command, std::uint64_t max_bytes) {
    remote_detail::Pop3AnswerReader reader;
    connection.send(std::string(command) + "\r\n", reader.arrivals());
    connection.begin_wait();
    if (!reader.status(connection)) throw Refused(remote_detail::refused_pop3_command_text());
    std::string body;
    reader.data(connection, max_bytes, body, "POP3 answer was cut off before its end");
    return body;
}

// Ends the probe's session as a client does: LOGOUT or QUIT, its answer
// awaited, then the close. A server that went first, or a time that ran out,
// has the connection closed all the same.
void log_out(remote_detail::RawConnection& connection, SourceKind protocol) noexcept {
    try {
        if (protocol == SourceKind::pop3) {
            remote_detail::Pop3AnswerReader reader;
            connection.send("QUIT\r\n", reader.arrivals());
            connection.begin_wait();
            reader.status(connection);
            return;
        }
        constexpr std::string_view kTag = "C2 ";
        std::string in;
        std::size_t at = 0;
        connection.send(std::string(kTag) + "LOGOUT\r\n", in);
        connection.begin_wait();
        while (next_line(connection, in, at).substr(0, kTag.size()) != kTag) {
            // The BYE and whatever else comes first are only let go.
            in.erase(0, at);
            at = 0;
        }
    } catch (const std::exception&) {
    }
}

// The probe's one command on a connection that logged in as the message
// source's do: the same mechanisms in the same order, with the same
// fallbacks, where libcurl would pick one by its own preference and end the
// login at its first refusal. What the server sent is kept as a transfer
// keeps it, the login's lines among it.
RemoteResponse probe_after_login(const RemoteOptions& options, const std::string& url, std::string_view command) {
    remote_detail::RawConnection connection(options, url, true);
    std::string body;
    try {
        body = options.protocol == SourceKind::pop3 ? pop3_answer(connection, command, options.max_response_bytes)
                                                    : imap_answer(connection, command, options.max_response_bytes);
    } catch (const Refused&) {
        log_out(connection, options.protocol);
        throw;
    }
    // The report is of the command's answer: the log-out comes after it.
    RemoteResponse response = connection.captured();
    log_out(connection, options.protocol);
    response.body = std::move(body);
    remote_detail::mask_remote_secrets(response.transcript, options);
    return response;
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
    // SMTP has no message source to log in as; its probe is libcurl's.
    RemoteResponse response = options.protocol == SourceKind::smtp ? perform_transfer(options, url, command)
                                                                   : probe_after_login(options, url, command);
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
