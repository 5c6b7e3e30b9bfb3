// The run driver: app_main, the per-record handler and the capability printout.
#pragma once

#include <ostream>

#include "cli/cli.h"
#include "remote/remote.h"

namespace tarnwick {

int app_main(int argc, const char* const* argv);

void write_capability_report(std::ostream& out, const CapabilityReport& report, OutputFormat format, bool pretty_json);

}  // namespace tarnwick
