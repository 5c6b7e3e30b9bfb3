// The IMAP/POP3 source and the capability probe are not part of this build yet.
#include <stdexcept>

#include "remote/remote.h"

namespace tarnwick {

CapabilityReport probe_capabilities(const RemoteOptions&) {
    throw std::runtime_error("This build lacks remote mail support (IMAP, POP3 and SMTP)");
}

void fetch_remote_messages(const RemoteOptions&, const RecordHandler&) {
    throw std::runtime_error("This build lacks remote mail support (IMAP, POP3 and SMTP)");
}

}  // namespace tarnwick
