// The HTTP client over libcurl: one easy handle per request, a shared DNS cache for the process.
#include <curl/curl.h>

#include <mutex>

#include "platform/http_client.h"

namespace qx::platform {
namespace {

// The DNS cache shared by every request, so that the cache time-out spans requests.
struct SharedCache {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

SharedCache& TheSharedCache() {
  static SharedCache cache;
  return cache;
}

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { TheSharedCache().locks[data].lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { TheSharedCache().locks[data].unlock(); }

struct Transfer {
  HttpResponse* response;
  int64_t bodyLimit;
  int64_t received = 0;
  bool tooLarge = false;
};

size_t ReceiveBody(char* data, size_t size, size_t count, void* context) {
  Transfer* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (transfer->received + static_cast<int64_t>(bytes) >= transfer->bodyLimit) {
    transfer->tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (bytes == 0) return 0;
  transfer->response->body.emplace_back(data, data + bytes);
  transfer->received += static_cast<int64_t>(bytes);
  return bytes;
}

std::string TrimLine(const char* data, size_t size) {
  while (size > 0 && (data[size - 1] == '\r' || data[size - 1] == '\n' || data[size - 1] == ' ')) --size;
  size_t start = 0;
  while (start < size && (data[start] == ' ' || data[start] == '\t')) ++start;
  return std::string(data + start, size - start);
}

size_t ReceiveHeader(char* data, size_t size, size_t count, void* context) {
  Transfer* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  std::string line = TrimLine(data, bytes);
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->response->headers.clear();  // a new response (after an interim one) starts
  } else if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0) {
    transfer->response->headers.emplace_back(line.substr(0, colon),
                                             TrimLine(line.data() + colon + 1, line.size() - colon - 1));
  }
  return bytes;
}

bool SendableText(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

HttpFailure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpFailure::kNone;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailure::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpFailure::kNameLookup;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpFailure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::kTooLarge;
    case CURLE_PARTIAL_FILE:
      return HttpFailure::kCutShort;
    default:
      return HttpFailure::kTransfer;
  }
}

HttpResponse Failed(HttpFailure failure, std::string text) {
  HttpResponse response;
  response.failure = failure;
  response.failureText = std::move(text);
  return response;
}

}  // namespace

bool InitializeHttpClient() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  SharedCache& cache = TheSharedCache();
  cache.share = curl_share_init();
  if (cache.share == nullptr) {
    curl_global_cleanup();
    return false;
  }
  curl_share_setopt(cache.share, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(cache.share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  curl_share_setopt(cache.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return true;
}

void TeardownHttpClient() {
  SharedCache& cache = TheSharedCache();
  if (cache.share != nullptr) {
    curl_share_cleanup(cache.share);
    cache.share = nullptr;
  }
  curl_global_cleanup();
}

HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits) {
  if (!SendableText(request.url) || !SendableText(request.method) || request.method.empty()) {
    return Failed(HttpFailure::kInvalidRequest, "request line cannot be sent");
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || !SendableText(name) || !SendableText(value)) {
      curl_slist_free_all(headers);
      return Failed(HttpFailure::kInvalidRequest, "header cannot be sent");
    }
    curl_slist* grown = curl_slist_append(headers, (name + ": " + value).c_str());
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      return Failed(HttpFailure::kTransfer, "out of memory");
    }
    headers = grown;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    curl_slist_free_all(headers);
    return Failed(HttpFailure::kTransfer, "curl_easy_init failed");
  }

  HttpResponse response;
  Transfer transfer{&response, limits.bodyLimitBytes};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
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

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  response.status = static_cast<int32_t>(status);
  response.failure = transfer.tooLarge ? HttpFailure::kTooLarge : FailureOf(code);
  if (response.failure == HttpFailure::kNone && announced >= 0 && transfer.received != announced) {
    response.failure = HttpFailure::kCutShort;
  }
  if (response.failure != HttpFailure::kNone) {
    response.failureText = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (response.failure == HttpFailure::kCutShort && error_text[0] == '\0') {
      response.failureText = "body shorter than its announced length";
    }
  }
  return response;
}

}  // namespace qx::platform
