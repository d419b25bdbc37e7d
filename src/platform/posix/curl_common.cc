/*
 * Sets up libcurl for the process and gives a transfer handle its common options, with the proxy
 * read from HttpProxy at that moment.
 */
#include "curl_common.h"

#include <mutex>

#include "platform/http_client.h"

namespace qx::platform {

bool InitializeCurl() {
  static std::once_flag once;
  static bool initialized = false;
  // Concurrent first callers wait here for the one set-up; its result is kept, so a failure is not
  // retried.
  std::call_once(once, [] { initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialized;
}

void SetCommonCurlOptions(CURL* easy, const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!HttpProxy().empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, HttpProxy().c_str());
    // An empty list overrides the environment's no_proxy variable.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }
}

}  // namespace qx::platform
