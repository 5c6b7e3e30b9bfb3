// The IMAP messages of a run fetched over one connection with their commands
// in flight together: the metadata FETCH of the next few messages goes out
// while earlier answers are still on their way, so the run does not wait one
// round trip per command. Each message gets the same commands, in the same
// order among its own, and its record the same bytes as one command at a
// time would give.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"

namespace tarnwick::remote_detail {

// What libcurl hands its write callback for a custom IMAP command: each line
// of the answer that starts with "* ", lines cut at every LF whatever
// literals they hold, up to a NUL in it, with an LF.
std::string untagged_lines(std::string_view answer);

// The next message to fetch: false when there is none. `record` comes with
// its position, key and first metadata entries; `uid` is the message's UID.
using NextImapMessage = std::function<bool(SourceRecord& record, std::uint64_t& uid)>;
// Takes each fetched record, in order; false ends the run.
using DeliverRecord = std::function<bool(SourceRecord&& record)>;

// The IMAP side of a run, on connections to `server_url`: the listing's
// commands one at a time, then the messages with their commands in flight.
class ImapPipeline {
public:
    ImapPipeline(const RemoteOptions& options, const std::string& server_url);
    ImapPipeline(const ImapPipeline&) = delete;
    ImapPipeline& operator=(const ImapPipeline&) = delete;
    ~ImapPipeline();

    // One command alone on the connection (opened first if there is none),
    // answered as a transfer of it answers: the body and the transcript.
    // Throws the transfer's messages.
    RemoteResponse exchange(const std::string& command);

    // The UIDs a SEARCH command lists, as `exchange` would deliver its
    // answer's lines to parse_imap_search, with the marker "* SEARCH"; the
    // answer is held once and each UID in 32 bits, the size IMAP gives them
    // (a larger number is no UID).
    std::vector<std::uint32_t> search(const std::string& command);

    // Fetches every message `next` gives, each connection opened after the
    // first with `examine` (the folder's EXAMINE command) before its first
    // fetch. A failure of one message is its record's error. A command is
    // answered only by its tagged completion, and a lost connection fails
    // no message by itself: those still waiting, the one whose answer it
    // cut among them, are fetched again on a new one, each alone, and fail
    // only when that fetch is lost too. A message is handed over only once
    // the oldest command in flight has completed after its answers; those
    // settled since that point when the connection is given up are
    // fetched again alone as well. A "* BYE" closes the connection at once.
    void fetch(const std::string& examine, const NextImapMessage& next, const DeliverRecord& deliver);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::remote_detail
