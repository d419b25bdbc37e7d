#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "curl_common.h"
#include "platform/http_client.h"
#include "platform/web_page.h"

namespace qx::platform {
namespace {

// Bounds that keep a dead or stalled page from holding the caller for ever.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTransferTimeoutSeconds = 30;
// libcurl hands the body on in blocks of at most CURL_MAX_WRITE_SIZE bytes; the page's own
// buffer holds one such block, so a block always fits once the reader has emptied it.
static_assert(kWebPageBufferBytes >= CURL_MAX_WRITE_SIZE, "a block must fit the empty buffer");
// The receive buffer, and so what one read of the socket can bring in, kept to the same size.
constexpr long kReceiveBufferBytes = static_cast<long>(kWebPageBufferBytes);
// The longest wait for the socket between looks at the cancel signal (a cancel also wakes it).
constexpr int kPollMillis = 200;
// The sockets of one transfer open at once (a connection attempt per address family, and
// the connection a redirect replaces).
constexpr size_t kMostSockets = 4;

// Drives one transfer with the multi interface so the body arrives as a stream: Read pumps the
// transfer only until the bytes asked for have come. A block that does not fit the fixed buffer
// pauses the transfer (libcurl keeps that block and stops reading the socket) until the reader
// has emptied the buffer, so the memory a page holds does not depend on what the server sends.
//
// libcurl (7.88 at least) stops watching the socket of a transfer once it has been paused, and
// still after it resumes, so that the transfer would crawl on at one receive per poll time-out.
// The page therefore keeps track of its transfer's sockets and waits on them itself as well.
class CurlWebPage : public WebPage {
 public:
  CurlWebPage(CURLM* multi, CURL* easy, curl_slist* headers, const CancelSignal* cancel)
      : multi_(multi), easy_(easy), headers_(headers), cancel_(cancel) {
    std::fill(std::begin(sockets_), std::end(sockets_), CURL_SOCKET_BAD);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlWebPage::Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &CurlWebPage::SocketOpened);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlWebPage::CloseSocket);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
    // The hook may run on another thread: it only wakes the poll, which is thread-safe.
    hook_ = std::make_unique<CancelHook>(cancel_, [multi] { curl_multi_wakeup(multi); });
  }
  ~CurlWebPage() override {
    hook_.reset();  // no wake-up may reach the handles below once they go
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // Waits until the response has begun (status line and headers read) or the transfer failed.
  bool WaitForResponse() {
    while (!done_ && !HasResponse()) Pump();
    return HasResponse() && !failed_;
  }

  size_t Read(char* buffer, size_t length) override {
    size_t total = 0;
    for (;;) {
      const size_t count = std::min(length - total, held_ - offset_);
      std::memcpy(buffer + total, buffer_ + offset_, count);
      offset_ += count;
      total += count;
      if (offset_ == held_) offset_ = held_ = 0;
      if (total == length || done_) return total;
      // The buffer is empty here: a block held back by a pause fits now.
      if (paused_) {
        paused_ = false;
        if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) Finish(true);
        continue;
      }
      Pump();
    }
  }

  bool Failed() const override { return failed_; }
  size_t PeakBufferedBytes() const override { return peak_; }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* self) {
    auto* page = static_cast<CurlWebPage*>(self);
    const size_t length = size * count;
    if (page->Status() == 407) return length;  // the proxy's challenge, not the page
    // Past the body limit the transfer fails (libcurl ends it on a short count).
    if (length > kWebPageBodyLimit - page->received_) return 0;
    if (length > sizeof page->buffer_ - page->held_) {
      // A block larger than the whole buffer never fits: the transfer fails rather than grow.
      if (page->held_ == 0) return 0;
      page->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::memcpy(page->buffer_ + page->held_, data, length);
    page->held_ += length;
    page->received_ += length;
    page->peak_ = std::max(page->peak_, page->held_ - page->offset_);
    return length;
  }

  static int SocketOpened(void* self, curl_socket_t socket, curlsocktype) {
    auto* page = static_cast<CurlWebPage*>(self);
    auto free = std::find(std::begin(page->sockets_), std::end(page->sockets_), CURL_SOCKET_BAD);
    // Beyond the few tracked, libcurl's own watch and the poll's time-out still drive it.
    if (free != std::end(page->sockets_)) *free = socket;
    return CURL_SOCKOPT_OK;
  }

  static int CloseSocket(void* self, curl_socket_t socket) {
    auto* page = static_cast<CurlWebPage*>(self);
    std::replace(std::begin(page->sockets_), std::end(page->sockets_), socket, CURL_SOCKET_BAD);
    return ::close(socket);
  }

  long Status() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // A proxy's 407 is not the page's answer: libcurl may still answer it with credentials, and a
  // page that ends at one has no answer.
  bool HasResponse() const {
    const long status = Status();
    return (status != 0 && status != 407) || held_ != 0;
  }

  // True when libcurl reports the finished transfer as complete (the whole announced body, no
  // time-out, no broken connection).
  bool EndedCleanly() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_)
        return message->data.result == CURLE_OK;
    }
    return false;
  }

  void Finish(bool failed) {
    done_ = true;
    failed_ = failed;
  }

  void Pump() {
    if (cancel_ != nullptr && cancel_->IsCancelled()) return Finish(true);
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return Finish(true);
    if (running == 0) return Finish(!EndedCleanly());
    // Never called while the transfer is paused, so libcurl reads whatever wakes the wait.
    curl_waitfd waits[kMostSockets];
    unsigned count = 0;
    for (curl_socket_t socket : sockets_) {
      if (socket != CURL_SOCKET_BAD) waits[count++] = curl_waitfd{socket, CURL_WAIT_POLLIN, 0};
    }
    curl_multi_poll(multi_, waits, count, kPollMillis, nullptr);
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_;
  const CancelSignal* cancel_;
  std::unique_ptr<CancelHook> hook_;
  curl_socket_t sockets_[kMostSockets];
  char buffer_[kWebPageBufferBytes];
  size_t held_ = 0;    // bytes in buffer_
  size_t offset_ = 0;  // bytes of buffer_ already read
  size_t peak_ = 0;
  size_t received_ = 0;  // body bytes taken in, at most kWebPageBodyLimit
  bool paused_ = false;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<WebPage> OpenWebPage(const std::string& url, const ProxyServer& proxy,
                                     const CancelSignal* cancel) {
  if (!InitializeCurl()) return nullptr;
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  CURL* easy = curl_easy_init();
  if (!easy) {
    curl_multi_cleanup(multi);
    return nullptr;
  }
  SetCommonCurlOptions(easy, url, proxy);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Application");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  // HTTP/1.1 with a known receive buffer: a paused transfer then holds at most one block (an
  // HTTP/2 stream would go on taking data up to its flow-control window).
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  const char* no_cache[] = {"Cache-Control: no-cache", "Pragma: no-cache"};
  curl_slist* headers = nullptr;
  for (const char* header : no_cache) headers = curl_slist_append(headers, header);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_multi_add_handle(multi, easy);
  auto page = std::make_unique<CurlWebPage>(multi, easy, headers, cancel);
  if (!page->WaitForResponse()) return nullptr;
  return page;
}

}  // namespace qx::platform
