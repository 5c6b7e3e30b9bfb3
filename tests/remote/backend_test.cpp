// The backend description and the one-time libcurl initialisation.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "remote/remote.h"

namespace tarnwick {
namespace {

TEST(RemoteBackend, NamesLibcurlAndItsTlsLibrary) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    std::string expected = std::string("libcurl/") + info->version;
    if (info->ssl_version != nullptr && *info->ssl_version != '\0') expected += std::string(" ") + info->ssl_version;
    EXPECT_EQ(remote_backend_text(), expected);
}

TEST(RemoteBackend, InitialisationIsIdempotent) {
    // Repeated calls must neither throw nor re-run curl_global_init; a handle
    // made afterwards works with the global state in place.
    ASSERT_NO_THROW(ensure_curl_initialized());
    ASSERT_NO_THROW(ensure_curl_initialized());
    EXPECT_EQ(remote_backend_text(), remote_backend_text());
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace tarnwick
