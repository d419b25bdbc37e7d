#include "platform/http_client.h"

#include <cctype>

namespace qx::platform {
namespace {

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string& TheProxy() {
  static std::string proxy;
  return proxy;
}

// Gathers a small body in the buffers in which it arrives.
class GatheringReceiver : public HttpResponseReceiver {
 public:
  explicit GatheringReceiver(std::vector<std::vector<uint8_t>>* body) : body_(body) {}
  bool OnHead(int32_t, const HttpHeaders&) override { return true; }
  bool OnBody(const uint8_t* data, size_t size) override {
    if (size > 0) body_->emplace_back(data, data + size);
    return true;
  }

 private:
  std::vector<std::vector<uint8_t>>* body_;
};

}  // namespace

const char* HttpFailureName(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kNone:
      return "none";
    case HttpFailure::kInvalidRequest:
      return "invalid-request";
    case HttpFailure::kNameLookup:
      return "name-lookup";
    case HttpFailure::kConnect:
      return "connect";
    case HttpFailure::kTimeout:
      return "timeout";
    case HttpFailure::kTooLarge:
      return "too-large";
    case HttpFailure::kCutShort:
      return "cut-short";
    case HttpFailure::kTransfer:
      return "transfer";
    case HttpFailure::kCancelled:
      return "cancelled";
    case HttpFailure::kRefused:
      return "refused";
  }
  return "unknown";
}

std::string FindHeader(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (SameLetters(key, name)) return value;
  }
  return {};
}

std::string HttpResponse::Header(const std::string& name) const { return FindHeader(headers, name); }

void SetHttpProxy(const std::string& proxy) { TheProxy() = proxy; }

const std::string& HttpProxy() { return TheProxy(); }

HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                const CancelSignal* cancel) {
  std::vector<std::vector<uint8_t>> body;
  GatheringReceiver receiver(&body);
  HttpResponse response = StreamHttpRequest(request, limits, receiver, cancel);
  response.body = std::move(body);
  return response;
}

bool SendableHttpText(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace qx::platform
