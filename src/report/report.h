// Report writers for text, JSON, JSONL, CSV and XML, their encoders and the
// framing of multi-record reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis.h"
#include "auth/auth.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {

enum class OutputFormat : std::int32_t { text = 0, json = 1, jsonl = 2, csv = 3, xml = 4 };

struct ReportOptions {
    bool body_preview = false;
    bool raw_headers = false;
    bool include_digests = true;
    bool pretty_json = true;
    std::uint64_t preview_bytes = 512;
};

}  // namespace tarnwick
