// The HTTP client over libcurl: one easy handle per request, a shared DNS cache for the process.
#include <curl/curl.h>

#include <mutex>

#include "curl_common.h"
#include "platform/http_client.h"

namespace qx::platform {
namespace {

// How often a running transfer looks at its cancel signal.
constexpr long kCancelPollMillis = 100;
// libcurl's receive buffer: the only memory a transfer's body passes through.
constexpr long kReceiveBufferSize = 64 * 1024;

// The DNS cache shared by every request, so that the cache time-out spans requests.
struct SharedCache {
  // Null until InitializeHttpClient has made the share; requests then run without it.
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl may lock, indexed by the curl_lock_data value.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The static is built on first use, and the lock callbacks reach the same object through it, so
// they need no user pointer.
SharedCache& TheSharedCache() {
  static SharedCache cache;
  return cache;
}

// The access mode is ignored: a reader locks as exclusively as a writer.
void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { TheSharedCache().locks[data].lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { TheSharedCache().locks[data].unlock(); }

// One streamed transfer: where its pieces go and what has come so far.
struct Transfer {
  HttpResponseReceiver* receiver;
  HttpResponse* response;
  CURL* curl;
  const HttpTransferLimits* limits;
  int64_t received = 0;
  bool headDelivered = false;
  bool tooLarge = false;
  bool refused = false;
  bool proxyRefused = false;  // the transfer ended in a proxy's 407
};

// A proxy's 407, whose body is the proxy's and never goes to the receiver: libcurl may still
// answer it with credentials, and the response that follows is the server's.
bool IsProxyChallenge(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status == 407;
}

// Hands the final status and headers to the receiver once, before the first body byte.
bool DeliverHead(Transfer* transfer) {
  if (transfer->headDelivered) return true;
  // Set before OnHead runs, so a head that was refused is not offered a second time.
  transfer->headDelivered = true;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  transfer->response->status = static_cast<int32_t>(status);
  if (!transfer->receiver->OnHead(transfer->response->status, transfer->response->headers)) {
    transfer->refused = true;
    return false;
  }
  return true;
}

size_t ReceiveBody(char* data, size_t size, size_t count, void* context) {
  Transfer* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (IsProxyChallenge(transfer->curl)) return bytes;
  if (!DeliverHead(transfer)) return 0;  // aborts the transfer
  if (ReachesBodyLimit(*transfer->limits, transfer->received + static_cast<int64_t>(bytes))) {
    transfer->tooLarge = true;
    return 0;
  }
  if (bytes == 0) return 0;
  if (!transfer->receiver->OnBody(reinterpret_cast<const uint8_t*>(data), bytes)) {
    transfer->refused = true;
    return 0;
  }
  transfer->received += static_cast<int64_t>(bytes);
  return bytes;
}

// Cuts the line end and trailing spaces, then leading spaces and tabs: " text/html\r\n" becomes
// "text/html". A line of nothing else becomes empty.
std::string TrimLine(const char* data, size_t size) {
  while (size > 0 && (data[size - 1] == '\r' || data[size - 1] == '\n' || data[size - 1] == ' ')) --size;
  size_t start = 0;
  while (start < size && (data[start] == ' ' || data[start] == '\t')) ++start;
  return std::string(data + start, size - start);
}

// libcurl calls this once per complete header line, the status line and the closing blank line
// included. The blank line trims to nothing and matches neither branch.
size_t ReceiveHeader(char* data, size_t size, size_t count, void* context) {
  Transfer* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  std::string line = TrimLine(data, bytes);
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->response->headers.clear();  // a new response (after an interim one) starts
  } else if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0) {
    // Repeated names stay separate entries in order of arrival. The value is trimmed again because
    // the blank after the colon is still on it.
    transfer->response->headers.emplace_back(line.substr(0, colon),
                                             TrimLine(line.data() + colon + 1, line.size() - colon - 1));
  }
  return bytes;
}

Status::Code FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Status::Code::kOk;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Status::Code::kInvalidArgument;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Status::Code::kNameLookup;
    case CURLE_COULDNT_CONNECT:
      return Status::Code::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Status::Code::kTlsVerification;
    case CURLE_OPERATION_TIMEDOUT:
      return Status::Code::kTimeout;
    case CURLE_FILESIZE_EXCEEDED:
      return Status::Code::kTooLarge;
    case CURLE_PARTIAL_FILE:
      return Status::Code::kCutShort;
    default:
      return Status::Code::kTransfer;
  }
}

// The outcome of a finished transfer: what stopped it, else libcurl's result, else a body that
// came shorter than announced.
Status TransferOutcome(const Transfer& transfer, bool cancelled, CURLcode code, curl_off_t announced,
                       const char* error_text) {
  if (cancelled) return Status::Cancelled();
  if (transfer.proxyRefused) {
    const HttpTransferLimits& limits = *transfer.limits;
    return ProxyRefusal(limits.proxy.configured() ? limits.proxy.HostPort() : std::string(),
                        FindHeaders(transfer.response->headers, "Proxy-Authenticate"),
                        limits.proxy.hasCredentials());
  }
  Status::Code kind = FailureOf(code);
  if (transfer.refused) {
    kind = Status::Code::kRefused;
  } else if (transfer.tooLarge) {
    kind = Status::Code::kTooLarge;
  } else if (kind == Status::Code::kOk && DiffersFromAnnounced(announced, transfer.received)) {
    kind = Status::Code::kCutShort;
  }
  if (kind == Status::Code::kOk) return Status::Ok();
  if (error_text[0] != '\0') return Status::Failure(kind, error_text);
  if (kind == Status::Code::kCutShort) return BodyCutShort();
  return Status::Failure(kind, curl_easy_strerror(code));
}

// Runs the transfer through the multi interface, so that a cancel is seen between short polls.
CURLcode RunTransfer(CURL* curl, const CancelSignal* cancel, bool* cancelled) {
  // Each request gets its own multi handle. The easy handle is detached but stays alive, because
  // the caller still reads its status and announced length.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, curl);
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancel != nullptr && cancel->IsCancelled()) {
      *cancelled = true;
      // A code other than CURLE_OK also keeps the caller from delivering a head after a cancel.
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    if (CURLMsg* message = curl_multi_info_read(multi, &queued); message && message->msg == CURLMSG_DONE) {
      // The message belongs to the multi handle and is lost when the easy handle is removed, so
      // the result is copied first.
      result = message->data.result;
      break;
    }
    if (running == 0) continue;  // the done message is read on the next pass
    // Returns early when a socket has work. On a silent connection it wakes after 100 ms, which
    // bounds how long a cancel goes unnoticed here.
    curl_multi_poll(multi, nullptr, 0, kCancelPollMillis, nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

// The share pointer is written without a lock, so this has to finish before the first request
// starts.
bool InitializeHttpClient() {
  if (!InitializeCurl()) return false;
  SharedCache& cache = TheSharedCache();
  cache.share = curl_share_init();
  if (cache.share == nullptr) return false;
  curl_share_setopt(cache.share, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(cache.share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  // Name lookups alone are shared; each easy handle keeps its own connections and other state.
  curl_share_setopt(cache.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return true;
}

// Call this when no request is running, since a running easy handle still uses the share. A second
// call finds null and does nothing.
void TeardownHttpClient() {
  SharedCache& cache = TheSharedCache();
  if (cache.share != nullptr) {
    curl_share_cleanup(cache.share);
    cache.share = nullptr;
  }
}

HttpResponse StreamHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                               HttpResponseReceiver& receiver, const CancelSignal* cancel) {
  if (Status sendable = CheckSendable(request); !sendable.ok()) return FailedResponse(std::move(sendable));
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = curl_slist_append(headers, (name + ": " + value).c_str());
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      return FailedResponse(Status::Code::kTransfer, "out of memory");
    }
    headers = grown;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    curl_slist_free_all(headers);
    return FailedResponse(Status::Code::kTransfer, "curl_easy_init failed");
  }

  HttpResponse response;
  Transfer transfer{&receiver, &response, curl, &limits};
  char error_text[CURL_ERROR_SIZE] = {};

  SetCommonCurlOptions(curl, request.url, limits.proxy);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // An answer to HEAD has no body, whatever its Content-Length says.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedBytesPerSecond));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedSeconds));
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(limits.dnsCacheSeconds));
  if (limits.bodyLimitBytes > 0) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.bodyLimitBytes - 1));
  }
  if (TheSharedCache().share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, TheSharedCache().share);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReceiveBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReceiveHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  bool cancelled = false;
  CURLcode code = RunTransfer(curl, cancel, &cancelled);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  // The Content-Length of an answer to HEAD is the object's, not that of a body.
  if (request.method != "HEAD") curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  response.status = static_cast<int32_t>(status);
  if (EndedInProxyRefusal(curl)) {
    transfer.proxyRefused = true;
    response.status = 0;
  }
  // A complete answer without a body still shows its head to the receiver.
  if (code == CURLE_OK && !transfer.proxyRefused && !transfer.headDelivered && status != 0 &&
      !DeliverHead(&transfer)) {
    code = CURLE_WRITE_ERROR;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  response.outcome = TransferOutcome(transfer, cancelled, code, announced, error_text);
  return response;
}

}  // namespace qx::platform
