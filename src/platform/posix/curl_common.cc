/*
 * Sets libcurl up for the process, gives an easy handle its shared options, and tells after a
 * transfer whether a proxy's 407 ended it. The 407 test reads the handle, so it must run before
 * the handle is cleaned up.
 */
#include "curl_common.h"

#include <mutex>

#include "platform/http_client.h"

namespace qx::platform {

bool InitializeCurl() {
  static std::once_flag once;
  static bool initialized = false;
  // Concurrent callers wait here until the first has finished, so none reads the result early. A
  // failure is remembered and not tried again.
  std::call_once(once, [] { initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialized;
}

void SetCommonCurlOptions(CURL* easy, const std::string& url, const ProxyServer& proxy) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (proxy.configured()) {
    // libcurl copies string options, so the temporary may die after the call.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.Url().c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (proxy.hasCredentials()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
  }
  // Credentials from the environment's variables take the same negotiation.
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
}

bool EndedInProxyRefusal(CURL* easy) {
  long status = 0;
  long connect_status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  return status == 407 || connect_status == 407;
}

}  // namespace qx::platform
