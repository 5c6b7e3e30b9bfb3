// The backend description, the one-time libcurl initialisation and the
// function table they go through.
#include <gtest/gtest.h>

#include <string>

#include "remote/detail/curl_api.h"
#include "remote/remote.h"

namespace tarnwick {
namespace {

using remote_detail::curl_api;

TEST(RemoteBackend, NamesLibcurlAndItsTlsLibrary) {
    const curl_version_info_data* info = curl_api().version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    std::string expected = std::string("libcurl/") + info->version;
    if (info->ssl_version != nullptr && *info->ssl_version != '\0') expected += std::string(" ") + info->ssl_version;
    EXPECT_EQ(remote_backend_text(), expected);
}

TEST(RemoteBackend, InitialisationIsIdempotentAndTheTableStaysTheSame) {
    // Repeated calls must neither throw nor re-run curl_global_init; a handle
    // made afterwards works with the global state in place.
    ASSERT_NO_THROW(ensure_curl_initialized());
    ASSERT_NO_THROW(ensure_curl_initialized());
    EXPECT_EQ(remote_backend_text(), remote_backend_text());
    EXPECT_EQ(&curl_api(), &curl_api());
    CURL* handle = curl_api().easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(curl_api().easy_setopt(handle, CURLOPT_VERBOSE, 0L), CURLE_OK);
    curl_api().easy_cleanup(handle);
    EXPECT_STREQ(curl_api().easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace tarnwick
