// Proxy resolution for the WinHTTP requests. The user's settings are read once; when they ask
// for automatic detection or an auto-configuration script, WinHttpGetProxyForUrl runs on a
// worker thread of its own so that the request waiting for it stays cancellable and bounded,
// and its answer is remembered per server (scheme, host and port) for the life of the process.
#include "platform/win32/proxy_win32.h"

#include <winhttp.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/proxy.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

// Each step of the detection (the discovery lookups, fetching the script) gives up after this.
constexpr int kDetectStepMillis = 4000;
// The longest a request waits for the detection; it then goes by the fixed settings while the
// detection runs on, and later requests take its answer.
constexpr uint32_t kDetectWaitMillis = 10000;
// The servers remembered; past them each request asks again (a program talks to a handful).
constexpr size_t kRememberedServers = 256;

// Copies a string WinHTTP allocated for the caller and frees it.
std::wstring TakeGlobalText(LPWSTR text) {
  if (text == nullptr) return std::wstring();
  std::wstring copy(text);
  GlobalFree(text);
  return copy;
}

// The current user's proxy settings (those of Internet Options).
struct UserSettings {
  bool detect = false;     // "Automatically detect settings"
  std::wstring scriptUrl;  // "Use automatic configuration script"
  std::wstring proxy;      // the fixed proxy list, empty for none
  std::wstring bypass;     // its exceptions

  bool automatic() const { return detect || !scriptUrl.empty(); }
  // The route when there is no automatic answer.
  ProxyRoute Fixed() const {
    ProxyRoute route;
    if (!proxy.empty()) {
      route.kind = ProxyRoute::Kind::kNamed;
      route.proxy = proxy;
      route.bypass = bypass;
    }
    return route;
  }
};

const UserSettings& TheUserSettings() {
  static const UserSettings settings = [] {
    UserSettings read;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      read.detect = config.fAutoDetect != FALSE;
      read.scriptUrl = TakeGlobalText(config.lpszAutoConfigUrl);
      read.proxy = TakeGlobalText(config.lpszProxy);
      read.bypass = TakeGlobalText(config.lpszProxyBypass);
    }
    return read;
  }();
  return settings;
}

// One server's route: pending while the detection runs.
struct Resolution {
  std::mutex lock;
  std::condition_variable settled;
  bool done = false;
  ProxyRoute route;

  void Settle(const ProxyRoute& answer) {
    {
      std::lock_guard<std::mutex> hold(lock);
      route = answer;
      done = true;
    }
    settled.notify_all();
  }
};

struct Remembered {
  std::mutex lock;
  std::map<std::wstring, std::shared_ptr<Resolution>> servers;
};

Remembered& TheRemembered() {
  static Remembered remembered;
  return remembered;
}

// What the detection thread works on; it owns a reference to the resolution it settles.
struct DetectionJob {
  std::shared_ptr<Resolution> resolution;
  std::wstring url;
  UserSettings settings;
};

// Asks WinHTTP for the route of `job->url` through its own session, whose time-outs bound each
// step of the detection.
ProxyRoute Detect(const DetectionJob& job) {
  ProxyRoute route = job.settings.Fixed();
  HINTERNET session = WinHttpOpen(L"Application", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return route;
  WinHttpSetTimeouts(session, kDetectStepMillis, kDetectStepMillis, kDetectStepMillis, kDetectStepMillis);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (job.settings.detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!job.settings.scriptUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = job.settings.scriptUrl.c_str();
  }
  // The script's server may ask who the user is, as the proxy itself may.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (WinHttpGetProxyForUrl(session, job.url.c_str(), &options, &info)) {
    ProxyRoute answer;
    answer.proxy = TakeGlobalText(info.lpszProxy);
    answer.bypass = TakeGlobalText(info.lpszProxyBypass);
    answer.kind = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !answer.proxy.empty()
                      ? ProxyRoute::Kind::kNamed
                      : ProxyRoute::Kind::kDirect;
    route = answer;
  }
  WinHttpCloseHandle(session);
  return route;
}

DWORD WINAPI RunDetection(void* context) {
  std::unique_ptr<DetectionJob> job(static_cast<DetectionJob*>(context));
  job->resolution->Settle(Detect(*job));
  return 0;
}

// Starts the detection for `resolution`; when no thread can start it settles on the fixed
// settings at once.
void StartDetection(const std::shared_ptr<Resolution>& resolution, const std::wstring& url,
                    const UserSettings& settings) {
  auto job = std::make_unique<DetectionJob>(DetectionJob{resolution, url, settings});
  HANDLE thread = CreateThread(nullptr, 0, RunDetection, job.get(), 0, nullptr);
  if (thread == nullptr) {
    resolution->Settle(settings.Fixed());
    return;
  }
  job.release();  // the thread owns it now
  CloseHandle(thread);
}

bool IsLoopbackHost(const std::wstring& host) {
  std::wstring lower;
  for (wchar_t c : host) lower.push_back(static_cast<wchar_t>(std::towlower(c)));
  if (lower == L"localhost" || lower == L"::1" || lower == L"[::1]") return true;
  // 127.x.y.z, written as four numbers
  if (lower.compare(0, 4, L"127.") != 0) return false;
  int dots = 0;
  for (wchar_t c : lower) {
    if (c == L'.') {
      ++dots;
    } else if (c < L'0' || c > L'9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

namespace {

// The entry of a WinHTTP proxy list ("HOST:PORT", or "http=HOST:PORT;https=HOST:PORT", entries
// separated by ';' or blanks) that serves https, else the first one without a scheme.
std::wstring HttpsEntryOf(const std::wstring& list) {
  std::wstring plain;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(L"; ", start);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.rfind(L"https=", 0) == 0) return entry.substr(6);
    if (plain.empty() && entry.find(L'=') == std::wstring::npos) plain = entry;
  }
  return plain;
}

std::wstring Lowercase(const std::wstring& text) {
  std::wstring lower;
  for (wchar_t c : text) lower.push_back(static_cast<wchar_t>(std::towlower(c)));
  return lower;
}

// Whether `pattern` ("name", "*.domain", "10.*", "*") matches `host`: '*' stands for any run.
bool MatchesBypassPattern(const std::wstring& pattern, const std::wstring& host) {
  const size_t star = pattern.find(L'*');
  if (star == std::wstring::npos) return pattern == host;
  const std::wstring head = pattern.substr(0, star);
  const std::wstring tail = pattern.substr(star + 1);
  if (tail.find(L'*') != std::wstring::npos) return false;  // one wildcard at most, as the settings write it
  return host.size() >= head.size() + tail.size() && host.compare(0, head.size(), head) == 0 &&
         host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool BypassListCovers(const std::wstring& list, const std::wstring& host) {
  const std::wstring name = Lowercase(host);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(L"; ", start);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring entry = Lowercase(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == L"<local>" ? name.find(L'.') == std::wstring::npos : MatchesBypassPattern(entry, name)) {
      return true;
    }
  }
  return false;
}

ProxyServer SystemProxyFor(const std::string& host, uint16_t port) {
  ProxyServer proxy;
  const std::wstring wide_host = Utf8ToWide(host);
  const std::wstring url = L"https://" + wide_host + L":" + std::to_wstring(port) + L"/";
  ProxyRoute route;
  if (FindProxyRoute(url, wide_host, nullptr, &route) != ProxyLookup::kFound) return proxy;
  if (route.kind != ProxyRoute::Kind::kNamed) return proxy;
  if (BypassListCovers(route.bypass, wide_host)) return proxy;
  const std::wstring entry = HttpsEntryOf(route.proxy);
  if (entry.empty() || !ParseProxyUrl("http://" + WideToUtf8(entry), &proxy)) return ProxyServer();
  return proxy;
}

ProxyLookup FindProxyRoute(const std::wstring& url, const std::wstring& host, const CancelSignal* cancel,
                           ProxyRoute* route) {
  *route = ProxyRoute();
  if (IsLoopbackHost(host)) return ProxyLookup::kFound;
  const UserSettings& settings = TheUserSettings();
  if (!settings.automatic()) {
    *route = settings.Fixed();
    return ProxyLookup::kFound;
  }

  // The server is the URL up to its path: the answer is remembered per scheme, host and port.
  std::wstring server = url;
  if (const size_t authority = server.find(L"://"); authority != std::wstring::npos) {
    const size_t path = server.find_first_of(L"/?#", authority + 3);
    if (path != std::wstring::npos) server.resize(path);
  }
  for (wchar_t& c : server) c = static_cast<wchar_t>(std::towlower(c));

  std::shared_ptr<Resolution> resolution;
  bool start = false;
  {
    Remembered& remembered = TheRemembered();
    std::lock_guard<std::mutex> hold(remembered.lock);
    auto found = remembered.servers.find(server);
    if (found != remembered.servers.end()) {
      resolution = found->second;
    } else {
      resolution = std::make_shared<Resolution>();
      start = true;
      if (remembered.servers.size() < kRememberedServers) remembered.servers.emplace(server, resolution);
    }
  }
  if (start) StartDetection(resolution, url, settings);

  // A cancel wakes the wait at once (the hook runs on the cancelling thread).
  bool cancelled = false;
  CancelHook wake(cancel, [&] {
    {
      std::lock_guard<std::mutex> hold(resolution->lock);
      cancelled = true;
    }
    resolution->settled.notify_all();
  });
  std::unique_lock<std::mutex> hold(resolution->lock);
  const bool settled = resolution->settled.wait_for(hold, std::chrono::milliseconds(kDetectWaitMillis),
                                                    [&] { return resolution->done || cancelled; });
  if (cancelled) return ProxyLookup::kCancelled;
  if (!settled) {
    // The detection is too slow: the fixed settings serve until it answers.
    resolution->route = settings.Fixed();
    resolution->done = true;
  }
  *route = resolution->route;
  return ProxyLookup::kFound;
}

}  // namespace qx::platform
