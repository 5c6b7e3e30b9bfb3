// The IMAP messages of a run fetched over one connection with their commands
// in flight together: the metadata FETCH of the next few messages goes out
// while earlier answers are still on their way, so the run does not wait one
// round trip per command. Each message gets the same commands, in the same
// order among its own, and its record the same bytes as one command at a
// time would give.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// Fetches every message `next` gives on connections to `server_url`, each
// opened with `examine` (the folder's EXAMINE command) before its first
// fetch. A failure of one message is its record's error; a lost connection
// costs the message whose answer was awaited, and the others are fetched
// again on a new one.
void fetch_imap_pipelined(const RemoteOptions& options, const std::string& server_url, const std::string& examine,
                          const NextImapMessage& next, const DeliverRecord& deliver);

}  // namespace tarnwick::remote_detail
