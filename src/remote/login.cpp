// The password login of the IMAP and POP3 sources, spoken over the
// connection once libcurl has opened and secured it. libcurl picks one
// mechanism by its own preference (GSSAPI first for a user name with a
// domain, SASL before APOP before USER) and ends the login at the first
// refusal; a server that offers a mechanism it cannot serve for this user
// then turns away a password that an ordinary client logs in with.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/base64.h"
#include "remote/detail/curl_api.h"
#include "remote/detail/imap_responses.h"
#include "remote/detail/lines.h"
#include "remote/detail/login.h"
#include "remote/detail/messages.h"
#include "util/secret.h"
#include "util/util.h"

namespace tarnwick::remote_detail {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

bool offered(const std::vector<std::string>& mechanisms, std::string_view mechanism) {
    for (const std::string& m : mechanisms) {
        if (m == mechanism) return true;
    }
    return false;
}

void append_base64(Secret& out, std::string_view bytes) {
    std::size_t i = 0;
    char quad[4];
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        quad[0] = kBase64Alphabet[v >> 18];
        quad[1] = kBase64Alphabet[(v >> 12) & 63];
        quad[2] = kBase64Alphabet[(v >> 6) & 63];
        quad[3] = kBase64Alphabet[v & 63];
        out.append(std::string_view(quad, 4));
    }
    if (i < bytes.size()) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        quad[0] = kBase64Alphabet[v >> 18];
        quad[1] = kBase64Alphabet[(v >> 12) & 63];
        quad[2] = i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
        quad[3] = '=';
        out.append(std::string_view(quad, 4));
    }
    wipe_bytes(quad, sizeof quad);
}

Secret base64_of(std::string_view bytes) {
    Secret out;
    out.reserve(bytes.size() / 3 * 4 + 4);
    append_base64(out, bytes);
    return out;
}

// A server's challenge; nullopt when it is not base64.
std::optional<std::string> base64_decoded(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const signed char value = kBase64Values[static_cast<unsigned char>(c)];
        if (value < 0 || padding != 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

// PLAIN's one message (RFC 4616): no authorization identity, the user and
// the password, each behind a NUL, in base64.
Secret plain_message(const RemoteOptions& options) {
    Secret message;
    message.push_back('\0');
    message.append(options.user);
    message.push_back('\0');
    message.append(options.password.view());
    return base64_of(message.view());
}

// The bearer mechanisms, in the order they are tried among those a server
// offers (libcurl's own order): OAUTHBEARER is the standard one.
constexpr std::array<std::string_view, 2> kBearerMechanisms = {"OAUTHBEARER", "XOAUTH2"};

// The one message of a bearer mechanism, in base64: RFC 7628's for
// OAUTHBEARER, Google's for XOAUTH2.
Secret bearer_message(const RemoteOptions& options, std::string_view mechanism) {
    Secret message;
    if (mechanism == "OAUTHBEARER") {
        // The user is a GS2 saslname (RFC 5801): its ',' and '=' are written
        // =2C and =3D, so that no byte of it ends the header or opens a field.
        std::string saslname;
        for (const char c : options.user) {
            if (c == ',') {
                saslname += "=2C";
            } else if (c == '=') {
                saslname += "=3D";
            } else {
                saslname.push_back(c);
            }
        }
        message.append("n,a=" + saslname + ",\x01host=" + options.server + "\x01port=" +
                       std::to_string(remote_port(options)) + "\x01" + "auth=Bearer ");
    } else {
        message.append("user=" + options.user + "\x01" + "auth=Bearer ");
    }
    message.append(options.oauth_token.view());
    message.append("\x01\x01");
    return base64_of(message.view());
}

// What a client answers a bearer mechanism's error challenge with, so that
// the server completes the exchange with its refusal: RFC 7628's %x01, or
// XOAUTH2's empty line.
Secret bearer_error_reply(std::string_view mechanism) { return Secret(mechanism == "OAUTHBEARER" ? "AQ==" : ""); }

// The answer to a CRAM-MD5 challenge: the user, a space and the keyed
// digest of the challenge in hex.
Secret cram_md5_answer(const RemoteOptions& options, std::string_view challenge) {
    Secret text(options.user);
    text.push_back(' ');
    text.append(md5_hex(hmac_md5(options.password.view(), challenge)));
    return base64_of(text.view());
}

// The lines of the login, read off the connection; what comes after the
// last answer stays the connection's.
class LoginLink {
public:
    explicit LoginLink(RawConnection& connection) : connection_(connection) {}
    LoginLink(const LoginLink&) = delete;
    LoginLink& operator=(const LoginLink&) = delete;

    // Hands what came after the last answer back to the connection.
    void finish() {
        in_.erase(0, at_);
        at_ = 0;
        connection_.keep_unread(std::move(in_));
    }

    void send(std::string_view bytes) {
        connection_.send(bytes, in_);
        connection_.begin_wait();
    }
    void send_line(const Secret& line) {
        Secret framed(line);
        framed.append("\r\n");
        send(framed.view());
    }

    // The next line without its line end.
    std::string_view line() {
        std::size_t lf = in_.find('\n', at_);
        while (lf == std::string::npos) {
            if (in_.size() - at_ > kLongestLine) throw std::runtime_error(kLineTooLong);
            const std::size_t searched = in_.size();
            connection_.receive(in_);
            lf = in_.find('\n', searched);
        }
        if (lf - at_ > kLongestLine) throw std::runtime_error(kLineTooLong);
        std::string_view text = std::string_view(in_).substr(at_, lf - at_);
        at_ = lf + 1;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        // What was read is dropped now and then, so a long login does not
        // keep it all.
        if (at_ > 65536 && at_ == in_.size()) {
            last_.assign(text);
            in_.clear();
            at_ = 0;
            return last_;
        }
        return text;
    }

    // Skips `size` bytes of a literal.
    void skip(std::uint64_t size) {
        while (in_.size() - at_ < size) {
            size -= in_.size() - at_;
            in_.clear();
            at_ = 0;
            connection_.receive(in_);
        }
        at_ += static_cast<std::size_t>(size);
    }

private:
    RawConnection& connection_;
    std::string in_;
    std::size_t at_ = 0;
    std::string last_;
};

// The server answered every way of logging in that was tried, and took
// none: the stream is still in step.
struct LoginDenied : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void login_denied() {
    throw LoginDenied("Remote transfer failed: " + std::string(curl_api().easy_strerror(CURLE_LOGIN_DENIED)));
}

// ---- IMAP ----

enum class ImapOutcome { accepted, refused, password_refused };

// Answers a server challenge; false when the mechanism has nothing more to
// say, and the exchange is cancelled.
using Responder = std::function<bool(std::string_view challenge, Secret& reply)>;

// The response codes that say the credentials themselves were checked and
// turned away, not the mechanism.
bool account_refused(std::string_view text) {
    if (text.size() < 2 || text[0] != '[') return false;
    const std::size_t end = text.find_first_of("] ");
    const std::string code = upper(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    return code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" || code == "EXPIRED";
}

class ImapLogin {
public:
    explicit ImapLogin(LoginLink& link) : link_(link) {}

    // Sends the command, whose `segments` after the first each follow a
    // continuation the server gives for the literal announced before them,
    // and answers its challenges until the tagged result.
    ImapOutcome command(const std::vector<Secret>& segments, const Responder& respond) {
        const std::string tag = "L" + std::to_string(++tags_);
        Secret first(tag);
        first.push_back(' ');
        first.append(segments.front().view());
        link_.send_line(first);
        std::size_t next = 1;
        for (;;) {
            const std::string_view line = link_.line();
            if (line.size() > tag.size() && line.substr(0, tag.size()) == tag && line[tag.size()] == ' ') {
                return result(line.substr(tag.size() + 1));
            }
            if (!line.empty() && line[0] == '+') {
                std::string_view challenge = line.substr(1);
                if (!challenge.empty() && challenge[0] == ' ') challenge.remove_prefix(1);
                if (next < segments.size()) {
                    link_.send_line(segments[next++]);
                    continue;
                }
                Secret reply;
                if (respond && respond(challenge, reply)) {
                    link_.send_line(reply);
                } else {
                    link_.send_line(Secret("*"));
                }
                continue;
            }
            skip_untagged_literal(line);
        }
    }

    static ImapOutcome result(std::string_view rest) {
        const std::size_t space = rest.find(' ');
        const std::string status = upper(rest.substr(0, space));
        if (status == "OK") return ImapOutcome::accepted;
        const std::string_view text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        return account_refused(text) ? ImapOutcome::password_refused : ImapOutcome::refused;
    }

private:
    // An untagged response that carries strings (a FETCH) and whose line
    // ends in a literal's length goes on after the literal's bytes. In the
    // resp-text of OK, NO, BAD or BYE, as in any response without strings,
    // a "{N}" is text; in a line of no kind known it cannot be read past.
    void skip_untagged_literal(std::string_view line) {
        std::uint64_t size = 0;
        if (!announced_literal(line, size)) return;
        const LiteralPlace place = literal_place(line);
        if (place == LiteralPlace::unreadable) throw UnreadableLiteral();
        if (place == LiteralPlace::text) return;
        do {
            link_.skip(size);
            line = link_.line();
        } while (announced_literal(line, size));
    }

    LoginLink& link_;
    unsigned tags_ = 0;
};

// An IMAP string for the LOGIN command: quoted when every byte may stand in
// a quoted string, else a literal, which takes any byte but NUL.
void imap_string(std::vector<Secret>& segments, std::string_view value) {
    bool quotable = true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\r' || byte == '\n' || byte >= 0x80) quotable = false;
    }
    if (quotable) {
        segments.back().push_back('"');
        for (const char c : value) {
            if (c == '"' || c == '\\') segments.back().push_back('\\');
            segments.back().push_back(c);
        }
        segments.back().push_back('"');
        return;
    }
    segments.back().append("{" + std::to_string(value.size()) + "}");
    segments.emplace_back(value);
}

ImapOutcome imap_mechanism(ImapLogin& login, const RemoteOptions& options, const ImapLoginOffer& offer,
                           std::string_view mechanism) {
    std::vector<Secret> segments;
    segments.emplace_back("AUTHENTICATE " + std::string(mechanism));
    if (mechanism == "PLAIN") {
        const Secret encoded = plain_message(options);
        if (offer.initial_response) {
            segments.front().push_back(' ');
            segments.front().append(encoded.view());
            return login.command(segments, nullptr);
        }
        bool sent = false;
        return login.command(segments, [&](std::string_view, Secret& reply) {
            if (sent) return false;
            sent = true;
            reply = encoded;
            return true;
        });
    }
    if (mechanism == "LOGIN") {
        int step = 0;
        return login.command(segments, [&](std::string_view, Secret& reply) {
            if (step == 2) return false;
            reply = base64_of(step++ == 0 ? std::string_view(options.user) : options.password.view());
            return true;
        });
    }
    // CRAM-MD5
    bool answered = false;
    return login.command(segments, [&](std::string_view challenge, Secret& reply) {
        const std::optional<std::string> decoded = base64_decoded(challenge);
        if (answered || !decoded) return false;
        answered = true;
        reply = cram_md5_answer(options, *decoded);
        return true;
    });
}

// A bearer mechanism: its message as the initial response when the server
// takes one, else after the first challenge; a challenge after the message
// is the server's error, answered so that the refusal comes.
ImapOutcome imap_bearer(ImapLogin& login, const RemoteOptions& options, const ImapLoginOffer& offer,
                        std::string_view mechanism) {
    std::vector<Secret> segments;
    segments.emplace_back("AUTHENTICATE " + std::string(mechanism));
    const Secret encoded = bearer_message(options, mechanism);
    bool sent = false;
    if (offer.initial_response) {
        segments.front().push_back(' ');
        segments.front().append(encoded.view());
        sent = true;
    }
    bool answered = false;
    return login.command(segments, [&](std::string_view, Secret& reply) {
        if (!sent) {
            sent = true;
            reply = encoded;
            return true;
        }
        if (answered) return false;
        answered = true;
        reply = bearer_error_reply(mechanism);
        return true;
    });
}

void log_in_imap_with_token(ImapLogin& login, const RemoteOptions& options, const ImapLoginOffer& offer) {
    if (offer.preauth) return;
    for (const std::string_view mechanism : kBearerMechanisms) {
        if (!offered(offer.mechanisms, mechanism)) continue;
        if (imap_bearer(login, options, offer, mechanism) == ImapOutcome::accepted) return;
    }
    login_denied();
}

void log_in_imap(ImapLogin& login, const RemoteOptions& options, const ImapLoginOffer& offer) {
    if (offer.preauth) return;
    for (const std::string_view mechanism : kPasswordMechanisms) {
        if (!offered(offer.mechanisms, mechanism)) continue;
        const ImapOutcome outcome = imap_mechanism(login, options, offer, mechanism);
        if (outcome == ImapOutcome::accepted) return;
        // The password itself was checked and turned away: every other way
        // of sending it meets the same check.
        if (outcome == ImapOutcome::password_refused && mechanism != "CRAM-MD5") login_denied();
    }
    if (offer.login_disabled) login_denied();
    std::vector<Secret> segments;
    segments.emplace_back("LOGIN ");
    imap_string(segments, options.user);
    segments.back().push_back(' ');
    imap_string(segments, options.password.view());
    if (login.command(segments, nullptr) != ImapOutcome::accepted) login_denied();
}

// ---- POP3 ----

enum class Pop3Reply { ok, error, challenge };

// RFC 3206's [AUTH] response code: the server checked the credentials
// themselves and turned them away, so no other way of sending them can do
// better.
bool pop3_credentials_refused(std::string_view line) {
    if (line.size() < 6 || upper(line.substr(0, 6)) != "-ERR [") return false;
    const std::string_view code = line.substr(6);
    const std::size_t end = code.find_first_of("]/");
    return end != std::string_view::npos && upper(code.substr(0, end)) == "AUTH";
}

Pop3Reply pop3_reply(std::string_view line, std::string_view& challenge) {
    if (line.size() >= 3 && upper(line.substr(0, 3)) == "+OK") return Pop3Reply::ok;
    if (!line.empty() && line[0] == '+') {
        challenge = line.substr(1);
        if (!challenge.empty() && challenge[0] == ' ') challenge.remove_prefix(1);
        return Pop3Reply::challenge;
    }
    return Pop3Reply::error;
}

enum class Pop3Outcome { accepted, refused, credentials_refused };

Pop3Outcome pop3_outcome(Pop3Reply reply, std::string_view line) {
    if (reply == Pop3Reply::ok) return Pop3Outcome::accepted;
    return pop3_credentials_refused(line) ? Pop3Outcome::credentials_refused : Pop3Outcome::refused;
}

// One POP3 command and its status line.
Pop3Outcome pop3_command(LoginLink& link, const Secret& line) {
    link.send_line(line);
    std::string_view challenge;
    const std::string_view reply = link.line();
    return pop3_outcome(pop3_reply(reply, challenge), reply);
}

Pop3Outcome pop3_sasl(LoginLink& link, const RemoteOptions& options, std::string_view mechanism) {
    Secret line("AUTH " + std::string(mechanism));
    std::vector<Secret> replies;
    if (mechanism == "PLAIN") {
        line.push_back(' ');
        line.append(plain_message(options).view());
    } else if (mechanism == "LOGIN") {
        replies.push_back(base64_of(options.user));
        replies.push_back(base64_of(options.password.view()));
    }
    link.send_line(line);
    std::size_t next = 0;
    for (;;) {
        std::string_view challenge;
        const std::string_view answer = link.line();
        const Pop3Reply reply = pop3_reply(answer, challenge);
        if (reply != Pop3Reply::challenge) return pop3_outcome(reply, answer);
        if (mechanism == "CRAM-MD5" && next == 0) {
            const std::optional<std::string> decoded = base64_decoded(challenge);
            if (decoded) {
                ++next;
                link.send_line(cram_md5_answer(options, *decoded));
                continue;
            }
        } else if (next < replies.size()) {
            link.send_line(replies[next++]);
            continue;
        }
        next = replies.size() + 1;
        link.send_line(Secret("*"));
    }
}

// The longest AUTH command with its initial response that a POP3 server
// must take, its line end included (RFC 5034); a longer message follows
// the server's first challenge instead.
constexpr std::size_t kLongestPop3Auth = 255;

Pop3Outcome pop3_bearer(LoginLink& link, const RemoteOptions& options, std::string_view mechanism) {
    const Secret encoded = bearer_message(options, mechanism);
    Secret line("AUTH " + std::string(mechanism));
    bool sent = false;
    if (line.size() + 1 + encoded.size() + 2 <= kLongestPop3Auth) {
        line.push_back(' ');
        line.append(encoded.view());
        sent = true;
    }
    link.send_line(line);
    bool answered = false;
    for (;;) {
        std::string_view challenge;
        const std::string_view answer = link.line();
        const Pop3Reply reply = pop3_reply(answer, challenge);
        if (reply != Pop3Reply::challenge) return pop3_outcome(reply, answer);
        if (!sent) {
            sent = true;
            link.send_line(encoded);
        } else if (!answered) {
            answered = true;
            link.send_line(bearer_error_reply(mechanism));
        } else {
            link.send_line(Secret("*"));
        }
    }
}

void log_in_pop3_with_token(LoginLink& link, const RemoteOptions& options, const Pop3LoginOffer& offer) {
    for (const std::string_view mechanism : kBearerMechanisms) {
        if (!offered(offer.mechanisms, mechanism)) continue;
        if (pop3_bearer(link, options, mechanism) == Pop3Outcome::accepted) return;
    }
    login_denied();
}

void log_in_pop3(LoginLink& link, const RemoteOptions& options, const Pop3LoginOffer& offer) {
    // A greeting's timestamp offers APOP, but the server need not hold the
    // user's secret for it: a refusal, [AUTH] or not, is followed by USER and
    // PASS, once. So is one of CRAM-MD5, for the same reason.
    if (!offer.timestamp.empty()) {
        Secret keyed(offer.timestamp);
        keyed.append(options.password.view());
        Secret line("APOP " + options.user + " ");
        line.append(md5_hex(md5(keyed.view())));
        if (pop3_command(link, line) == Pop3Outcome::accepted) return;
    }
    // The others are checked against whatever form of the password the
    // server keeps: one that says the credentials are wrong ends the login,
    // so a wrong password costs one failure more at most.
    const auto settle = [](Pop3Outcome outcome) {
        if (outcome == Pop3Outcome::credentials_refused) login_denied();
        return outcome == Pop3Outcome::accepted;
    };
    if (!offer.capa || offer.user) {
        const Pop3Outcome user = pop3_command(link, Secret("USER " + options.user));
        if (settle(user)) {
            Secret pass("PASS ");
            pass.append(options.password.view());
            if (settle(pop3_command(link, pass))) return;
        }
    }
    for (const std::string_view mechanism : kPasswordMechanisms) {
        if (!offered(offer.mechanisms, mechanism)) continue;
        const Pop3Outcome outcome = pop3_sasl(link, options, mechanism);
        if (outcome == Pop3Outcome::accepted) return;
        if (mechanism != "CRAM-MD5") settle(outcome);
    }
    login_denied();
}

}  // namespace

ImapLoginOffer read_imap_offer(std::string_view server_lines) {
    ImapLoginOffer offer;
    bool first = true;
    for_each_line(server_lines, [&](std::string_view line) {
        if (first && !line.empty()) {
            first = false;
            if (line.size() >= 9 && upper(line.substr(0, 9)) == "* PREAUTH") offer.preauth = true;
        }
        // "* CAPABILITY ..." or a "[CAPABILITY ...]" response code; the last
        // list is the one after TLS.
        std::string_view list;
        const std::string folded = upper(line);
        if (folded.starts_with("* CAPABILITY ")) {
            list = line.substr(13);
        } else if (const std::size_t code = folded.find("[CAPABILITY "); code != std::string::npos) {
            list = line.substr(code + 12);
            list = list.substr(0, list.find(']'));
        } else {
            return;
        }
        offer.login_disabled = false;
        offer.initial_response = false;
        offer.mechanisms.clear();
        for (const std::string_view word : words_of(list)) {
            const std::string name = upper(word);
            if (name == "LOGINDISABLED") offer.login_disabled = true;
            if (name == "SASL-IR") offer.initial_response = true;
            if (name.size() > 5 && name.starts_with("AUTH=") && !offered(offer.mechanisms, name.substr(5))) {
                offer.mechanisms.push_back(name.substr(5));
            }
        }
    });
    return offer;
}

Pop3LoginOffer read_pop3_offer(std::string_view server_lines) {
    Pop3LoginOffer offer;
    bool first = true;
    bool in_answer = false;
    Pop3LoginOffer block;
    for_each_line(server_lines, [&](std::string_view line) {
        if (first) {
            first = false;
            // The timestamp of RFC 1939: "<", no white space, ">".
            const std::size_t open = line.find('<');
            const std::size_t close = open == std::string_view::npos ? open : line.find('>', open);
            if (close != std::string_view::npos) {
                const std::string_view stamp = line.substr(open, close - open + 1);
                if (stamp.size() > 2 && stamp.find_first_of(" \t") == std::string_view::npos) {
                    offer.timestamp.assign(stamp);
                }
            }
            return;
        }
        if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
            // A status line begins an answer; only CAPA's has data lines.
            in_answer = line[0] == '+';
            block = Pop3LoginOffer();
            return;
        }
        if (!in_answer) return;
        if (line == ".") {
            offer.capa = true;
            offer.user = block.user;
            offer.mechanisms = std::move(block.mechanisms);
            in_answer = false;
            return;
        }
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty()) return;
        const std::string name = upper(words[0]);
        if (name == "USER") block.user = true;
        if (name == "SASL") {
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (!offered(block.mechanisms, upper(words[i]))) block.mechanisms.push_back(upper(words[i]));
            }
        }
    });
    return offer;
}

void log_in_with_secret(RawConnection& connection, const RemoteOptions& options, std::string_view server_lines,
                        bool token) {
    LoginLink link(connection);
    ImapLogin login(link);
    const bool pop3 = options.protocol == SourceKind::pop3;
    try {
        if (pop3 && token) {
            log_in_pop3_with_token(link, options, read_pop3_offer(server_lines));
        } else if (pop3) {
            log_in_pop3(link, options, read_pop3_offer(server_lines));
        } else if (token) {
            log_in_imap_with_token(login, options, read_imap_offer(server_lines));
        } else {
            log_in_imap(login, options, read_imap_offer(server_lines));
        }
    } catch (const LoginDenied&) {
        // Every answer came, so the session ends as a client ends it: QUIT
        // or LOGOUT, and its answer awaited. A server that closes first, or
        // does not answer in time, has the connection closed all the same.
        try {
            if (pop3) {
                pop3_command(link, Secret("QUIT"));
            } else {
                login.command({Secret("LOGOUT")}, nullptr);
            }
        } catch (const std::exception&) {
        }
        throw;
    }
    link.finish();
}

void log_in_with_password(RawConnection& connection, const RemoteOptions& options, std::string_view server_lines) {
    log_in_with_secret(connection, options, server_lines, false);
}

void log_in_with_token(RawConnection& connection, const RemoteOptions& options, std::string_view server_lines) {
    log_in_with_secret(connection, options, server_lines, true);
}

}  // namespace tarnwick::remote_detail
