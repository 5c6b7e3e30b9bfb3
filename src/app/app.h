// The run driver: app_main, the per-record handler and the capability printout.
#pragma once

#include <ostream>

#include "cli/cli.h"
#include "credentials/credentials.h"
#include "remote/remote.h"

namespace tarnwick {

int app_main(int argc, const char* const* argv);
// The same over the process's own arguments, in which a secret given on the
// command line is overwritten as soon as it is read.
int app_main(int argc, char** argv);

// The printouts of `credential`; each returns the exit status of its outcome.
// The secret of a found credential is never written.
int print_credential_status(std::ostream& out, const std::optional<StoredCredential>& found);
int print_credential_stored(std::ostream& out);
int print_credential_deleted(std::ostream& out, bool deleted);

void write_capability_report(std::ostream& out, const CapabilityReport& report, OutputFormat format, bool pretty_json);

}  // namespace tarnwick
