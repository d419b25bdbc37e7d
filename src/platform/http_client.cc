#include "platform/http_client.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "platform/decimal.h"

namespace qx::platform {
namespace {

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a byte above 127 must become
    // unsigned first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The refusal notices: each proxy's first refusal is noted once per process.
struct RefusalNotices {
  std::mutex lock;
  std::set<std::string> noted;
  std::string pending;
};

RefusalNotices& TheRefusalNotices() {
  static RefusalNotices notices;
  return notices;
}

// The scheme names of Proxy-Authenticate values ("Digest realm=..." gives "Digest").
std::string OfferedSchemes(const std::vector<std::string>& offered_headers) {
  std::string schemes;
  for (const std::string& value : offered_headers) {
    const size_t start = value.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const size_t end = value.find_first_of(" ,", start);
    const std::string scheme = value.substr(start, end == std::string::npos ? end : end - start);
    if (!SendableHttpText(scheme) || scheme.size() > 32) continue;
    if (schemes.find(scheme) != std::string::npos) continue;
    if (!schemes.empty()) schemes += ", ";
    schemes += scheme;
  }
  return schemes.empty() ? "none named" : schemes;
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

std::string FindHeader(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (SameLetters(key, name)) return value;
  }
  return {};
}

std::vector<std::string> FindHeaders(const HttpHeaders& headers, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (SameLetters(key, name)) values.push_back(value);
  }
  return values;
}

std::string HttpResponse::Header(const std::string& name) const { return FindHeader(headers, name); }

HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                const CancelSignal* cancel) {
  std::vector<std::vector<uint8_t>> body;
  GatheringReceiver receiver(&body);
  HttpResponse response = StreamHttpRequest(request, limits, receiver, cancel);
  // Moved whatever the outcome: a failed transfer can leave the pieces that came before the
  // failure, so callers check `outcome` first.
  response.body = std::move(body);
  return response;
}

bool SendableHttpText(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Status CheckSendable(const HttpRequest& request) {
  if (!SendableHttpText(request.url) || !SendableHttpText(request.method) || request.method.empty()) {
    return Status::InvalidArgument("request line cannot be sent");
  }
  for (const auto& [name, value] : request.headers) {
    // A colon would end the name early on the wire and push the rest into the value.
    if (name.empty() || name.find(':') != std::string::npos || !SendableHttpText(name) ||
        !SendableHttpText(value)) {
      return Status::InvalidArgument("header cannot be sent");
    }
  }
  return Status::Ok();
}

int64_t ParseContentLength(const std::string& text) {
  int64_t value = 0;
  return ParseDecimal(text, &value) ? value : -1;
}

bool DiffersFromAnnounced(int64_t announced, int64_t received) {
  // An announced 0 counts: 5 bytes received against 0 differ, while against -1 nothing does.
  return announced >= 0 && received != announced;
}

Status BodyCutShort() { return Status::CutShort("body shorter than its announced length"); }

bool ReachesBodyLimit(const HttpTransferLimits& limits, int64_t bytes) {
  return limits.bodyLimitBytes > 0 && bytes >= limits.bodyLimitBytes;
}

Status ProxyRefusal(const std::string& host_port, const std::vector<std::string>& offered_headers,
                    bool had_credentials) {
  const std::string name = host_port.empty() ? std::string("the system's proxy") : "proxy " + host_port;
  const std::string text =
      name + (had_credentials ? " refused the configured credentials" : " asks for credentials") +
      " (407; it offers " + OfferedSchemes(offered_headers) + ")";
  RefusalNotices& notices = TheRefusalNotices();
  std::lock_guard<std::mutex> hold(notices.lock);
  if (notices.noted.insert(host_port).second && notices.pending.empty()) notices.pending = text;
  return Status::Failure(Status::Code::kProxyRefused, text);
}

std::string TakeProxyRefusalNotice() {
  RefusalNotices& notices = TheRefusalNotices();
  std::lock_guard<std::mutex> hold(notices.lock);
  return std::exchange(notices.pending, std::string());
}

HttpResponse FailedResponse(Status outcome) {
  HttpResponse response;
  response.outcome = std::move(outcome);
  return response;
}

HttpResponse FailedResponse(Status::Code code, std::string text) {
  return FailedResponse(Status::Failure(code, std::move(text)));
}

}  // namespace qx::platform
