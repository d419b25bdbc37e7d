#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/http_client.h"
#include "platform/web_page.h"

namespace qx::platform {
namespace {

// Bounds that keep a dead or stalled page from holding the caller for ever.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTransferTimeoutSeconds = 30;

void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drives one transfer with the multi interface so the body arrives as a stream: Read pumps the
// transfer only until the bytes asked for have come.
class CurlWebPage : public WebPage {
 public:
  CurlWebPage(CURLM* multi, CURL* easy, curl_slist* headers) : multi_(multi), easy_(easy), headers_(headers) {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlWebPage::Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  ~CurlWebPage() override {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // Waits until the response has begun (status line and headers read) or the transfer failed.
  bool WaitForResponse() {
    while (!done_ && !HasResponse()) Pump();
    return HasResponse();
  }

  size_t Read(char* buffer, size_t length) override {
    while (!done_ && pending_.size() - offset_ < length) Pump();
    size_t count = std::min(length, pending_.size() - offset_);
    std::memcpy(buffer, pending_.data() + offset_, count);
    offset_ += count;
    if (offset_ == pending_.size()) {
      pending_.clear();
      offset_ = 0;
    }
    return count;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* self) {
    auto* page = static_cast<CurlWebPage*>(self);
    page->pending_.append(data, size * count);
    return size * count;
  }

  bool HasResponse() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status != 0 || !pending_.empty();
  }

  void Pump() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      done_ = true;
      return;
    }
    if (running == 0) {
      done_ = true;
      return;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_;
  std::string pending_;
  size_t offset_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<WebPage> OpenWebPage(const std::string& url) {
  InitializeCurlOnce();
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  CURL* easy = curl_easy_init();
  if (!easy) {
    curl_multi_cleanup(multi);
    return nullptr;
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Application");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  // The configured proxy, else libcurl's usual proxy variables.
  if (!HttpProxy().empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, HttpProxy().c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }
  const char* no_cache[] = {"Cache-Control: no-cache", "Pragma: no-cache"};
  curl_slist* headers = nullptr;
  for (const char* header : no_cache) headers = curl_slist_append(headers, header);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_multi_add_handle(multi, easy);
  auto page = std::make_unique<CurlWebPage>(multi, easy, headers);
  if (!page->WaitForResponse()) return nullptr;
  return page;
}

}  // namespace qx::platform
