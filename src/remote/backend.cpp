// The process-wide libcurl initialisation and the backend description.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "remote/detail/curl_api.h"
#include "remote/remote.h"

namespace tarnwick {

using remote_detail::curl_api;

void cleanup_curl_at_exit() { curl_api().global_cleanup(); }

void ensure_curl_initialized() {
    // A throwing initialiser leaves the static uninitialised, so a later call
    // tries again; a successful one runs exactly once, even under races.
    static const bool initialized = [] {
        const remote_detail::CurlApi& api = curl_api();
        const CURLcode code = api.global_init(CURL_GLOBAL_ALL);
        if (code != CURLE_OK) throw std::runtime_error(std::string("curl_global_init failed: ") + api.easy_strerror(code));
        std::atexit(cleanup_curl_at_exit);
        return true;
    }();
    static_cast<void>(initialized);
}

std::string remote_backend_text() {
    ensure_curl_initialized();
    const curl_version_info_data* info = curl_api().version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version == nullptr) return "libcurl (unknown version)";
    std::string text = "libcurl/";
    text += info->version;
    if (info->ssl_version != nullptr && info->ssl_version[0] != '\0') {
        text += ' ';
        text += info->ssl_version;
    }
    return text;
}

}  // namespace tarnwick
