// Opening libcurl and resolving the function table.
#include <type_traits>

#include "platform/platform.h"
#include "remote/detail/curl_api.h"

namespace tarnwick::remote_detail {

namespace {

constexpr platform::LibraryRequirement kLibcurl{"libcurl.so.4", "Remote mail", "libcurl", "libcurl4"};

CurlApi resolve(const platform::SharedLibrary& library) {
    CurlApi api{};
    // Each entry is typed by libcurl's own declaration of the function.
    auto bind = [&library](auto& entry, const char* name) {
        entry = library.function<std::remove_reference_t<decltype(entry)>>(name);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.global_cleanup, "curl_global_cleanup");
    bind(api.version_info, "curl_version_info");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.easy_send, "curl_easy_send");
    bind(api.easy_recv, "curl_easy_recv");
    bind(api.url, "curl_url");
    bind(api.url_set, "curl_url_set");
    bind(api.url_get, "curl_url_get");
    bind(api.url_cleanup, "curl_url_cleanup");
    bind(api.free, "curl_free");
    return api;
}

}  // namespace

const CurlApi& curl_api() {
    // Function-local statics: a throwing initialiser leaves them unset, so a
    // later call tries again; the library handle outlives every use, the
    // exit-time curl_global_cleanup included.
    static const platform::SharedLibrary library(kLibcurl);
    static const CurlApi api = resolve(library);
    return api;
}

}  // namespace tarnwick::remote_detail
