// The password login on a connection libcurl opened and secured: the
// mechanisms are chosen here, not by libcurl, so that a password only ever
// goes to a mechanism that takes one and a refused mechanism is not the end
// of the login.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "remote/detail/raw_connection.h"
#include "remote/remote.h"

namespace tarnwick::remote_detail {

// The SASL mechanisms a password logs in with, in the order they are tried
// among those a server offers. PLAIN comes first: a server checks it against
// whatever form of the password it stores. CRAM-MD5 needs the server to hold
// the password itself, so it is tried last. Mechanisms that need something
// else (GSSAPI, EXTERNAL, the bearer tokens) are never tried with a password.
inline constexpr std::array<std::string_view, 3> kPasswordMechanisms = {"PLAIN", "LOGIN", "CRAM-MD5"};

// What an IMAP server said about logging in while libcurl connected: its
// greeting and its last capability list.
struct ImapLoginOffer {
    bool preauth = false;         // greeted with PREAUTH: nothing to log in to
    bool login_disabled = false;  // LOGINDISABLED: no LOGIN command
    bool initial_response = false;  // SASL-IR
    std::vector<std::string> mechanisms;  // AUTH= words, upper case, in order
};
ImapLoginOffer read_imap_offer(std::string_view server_lines);

// The same for POP3: the APOP timestamp of the greeting and the last CAPA
// answer.
struct Pop3LoginOffer {
    std::string timestamp;   // "<...>" of the greeting, empty when none
    bool capa = false;       // a CAPA answer came
    bool user = false;       // it lists USER
    std::vector<std::string> mechanisms;  // its SASL words, upper case
};
Pop3LoginOffer read_pop3_offer(std::string_view server_lines);

// Logs in with the user and password of `options` on `connection`, where
// `server_lines` are the lines the server sent while libcurl connected. IMAP
// tries each password mechanism offered, then the LOGIN command unless the
// server disabled it; POP3 tries APOP when the greeting offers it, then USER
// and PASS, then the SASL mechanisms CAPA lists. A refusal that says the
// credentials themselves are wrong ends the login (past APOP and CRAM-MD5,
// which need the server to keep the secret itself). Throws "Remote transfer
// failed: Login denied" when none is accepted, and the connection's
// failures.
void log_in_with_password(RawConnection& connection, const RemoteOptions& options, std::string_view server_lines);
// The same with the OAuth token of `options`: OAUTHBEARER, then XOAUTH2,
// among those the server offers. A refused login, of either kind, ends the
// session with LOGOUT or QUIT before the error is thrown.
void log_in_with_token(RawConnection& connection, const RemoteOptions& options, std::string_view server_lines);

}  // namespace tarnwick::remote_detail
