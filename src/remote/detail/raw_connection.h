// A connection that libcurl opens, secures and logs in on, and that is then
// spoken over directly, so that several IMAP commands can be in flight on it
// at once instead of one per round trip.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "remote/remote.h"

namespace tarnwick::remote_detail {

// The failure of a command the server answered with NO or BAD, as a
// transfer reports it.
std::string refused_command_text();
// The same for a POP3 command answered with "-ERR".
std::string refused_pop3_command_text();

class RawConnection {
public:
    // Connects and runs the TLS handshake as a transfer of `options` to
    // `url` would, then logs in with the password or token login of
    // login.h. Throws the transfer's messages ("Remote
    // transfer failed: " + libcurl's text, the credential refusals). With
    // `keep_transcript` what the server sends from the first byte on, and
    // libcurl's notes while it connects, are kept as a transfer keeps them
    // (see `captured`).
    RawConnection(const RemoteOptions& options, const std::string& url, bool keep_transcript = false);
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    // Sends every byte of `bytes`. While the server does not take them, what
    // it sends meanwhile is appended to `arrived`, so neither side waits on
    // the other. A connection the server no longer reads takes no more, and
    // what it sent before is still received: `receive` then says how the
    // connection ended.
    void send(std::string_view bytes, std::string& arrived);
    // Starts the time the answer now awaited may take: the transfer
    // time-out, from now, however the server spreads its bytes over it.
    void begin_wait();
    // Appends at least one byte the server sent to `into`. The time of the
    // awaited answer running out, a closed connection and a failed read
    // throw "Remote transfer failed: " + libcurl's text.
    void receive(std::string& into);
    // Whether a receive failed because the server closed the connection.
    bool closed_by_peer() const;
    // Bytes a reader took off the connection and did not use: the next
    // receive hands them out first.
    void keep_unread(std::string&& bytes);
    // With `keep_transcript`: what was kept so far, as a transfer's
    // response has it (`transcript`, `server_response`, the addresses), the
    // body left empty; the capture starts again empty. A server whose lines
    // pass the response size limit plus 1 MiB throws kResponseTooLarge.
    RemoteResponse captured();

private:
    void record_arrival(std::string_view chunk);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::remote_detail
