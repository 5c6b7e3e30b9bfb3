// The state libcurl's write and debug callbacks fill during one transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "remote/remote.h"

namespace tarnwick::remote_detail {

inline constexpr std::uint64_t kTranscriptCap = 1048576;

struct ResponseBodySink {
    std::string bytes;
    std::uint64_t max_bytes = 0;
    bool overflow = false;
};

struct TranscriptSink {
    std::string transcript;
    std::string server_response;
    std::uint64_t transcript_cap = kTranscriptCap;
    std::uint64_t server_response_cap = 0;  // the response size limit + 1 MiB, saturated
    bool keep_transcript = true;
    bool overflow = false;
    // libcurl noted that it clipped a server line it could not hold.
    bool line_clipped = false;
};

std::uint64_t server_response_cap(std::uint64_t max_response_bytes);

// A chunk is taken whole or not at all; a refused one sets `overflow` and
// returns 0, which makes libcurl abort the transfer.
size_t on_response_body(char* data, size_t size, size_t count, void* body_sink);
// Records server data behind "S: " and libcurl's notes behind "# "; what the
// program sends is never recorded. Always returns 0.
int on_protocol_debug(CURL* handle, curl_infotype type, char* data, size_t size, void* transcript_sink);
void append_transcript(TranscriptSink& sink, std::string_view prefix, std::string_view chunk);

// Replaces every copy of the run's password and token in `text`, text a
// server sent that may be shown or written, with a mask.
void mask_remote_secrets(std::string& text, const RemoteOptions& options);
// The same for every text of a record that a server gave (its error, key,
// flags and metadata), which the report shows.
void mask_record_secrets(SourceRecord& record, const RemoteOptions& options);

}  // namespace tarnwick::remote_detail
