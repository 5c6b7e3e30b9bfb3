// libcurl is opened on first use, never linked: a local run must not pay the
// dynamic loader's work for libcurl and the thirty libraries it brings. Every
// libcurl call of this room goes through the one table below, whose function
// types come from the real <curl/curl.h>, so the compiler still checks each
// call against libcurl's own declarations.
#pragma once

#include <curl/curl.h>

namespace tarnwick::remote_detail {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_global_cleanup) global_cleanup;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_send) easy_send;
    decltype(&::curl_easy_recv) easy_recv;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// Opens libcurl.so.4 and resolves the table the first time it is called; a
// failure throws "Remote mail requires libcurl (Debian package libcurl4)" and
// the next call tries again. The library then stays loaded for the process.
const CurlApi& curl_api();

}  // namespace tarnwick::remote_detail
