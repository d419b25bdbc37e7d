#include "link/proxy_tunnel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/http_client.h"

namespace qx {
namespace {

using platform::ProxyServer;
using platform::SocketHandle;
using platform::Status;

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A token68 ("abc+/==", the data of NTLM or Negotiate) rather than name=value parameters.
bool IsToken68(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                               std::string_view("-._~+/").find(text[end]) != std::string_view::npos)) {
    ++end;
  }
  if (end == 0) return false;
  while (end < text.size() && text[end] == '=') ++end;
  return end == text.size();
}

std::string Hex(const platform::Md5Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string Md5Hex(const std::string& text) {
  return Hex(platform::Md5(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A quoted-string's content, its backslash escapes undone.
std::string Unquoted(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// A value to put between quotes: a quote or backslash escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string BasicAuthorization(const ProxyServer& proxy) {
  const std::string pair = proxy.user + ":" + proxy.password;
  return "Basic " + EncodeBase64(reinterpret_cast<const uint8_t*>(pair.data()), pair.size());
}

// RFC 7616's response with MD5 (or MD5-sess), with qop "auth" when the proxy offers it.
std::string DigestAuthorization(const ProxyChallenge& challenge, const ProxyServer& proxy,
                                const std::string& method, const std::string& uri,
                                const std::string& cnonce) {
  const std::string realm = challenge.Param("realm");
  const std::string nonce = challenge.Param("nonce");
  const std::string algorithm = challenge.Param("algorithm");
  const bool session = SameLetters(algorithm, "MD5-sess");
  if (nonce.empty() || (!algorithm.empty() && !session && !SameLetters(algorithm, "MD5"))) return {};
  bool qop_auth = false;
  const std::string qops = challenge.Param("qop");
  for (size_t start = 0; start <= qops.size();) {
    size_t end = qops.find(',', start);
    if (end == std::string::npos) end = qops.size();
    if (SameLetters(TrimBlanks(std::string_view(qops).substr(start, end - start)), "auth")) qop_auth = true;
    start = end + 1;
  }
  if (!qops.empty() && !qop_auth) return {};
  std::string ha1 = Md5Hex(proxy.user + ":" + realm + ":" + proxy.password);
  if (session) ha1 = Md5Hex(ha1 + ":" + nonce + ":" + cnonce);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  const std::string count = "00000001";
  const std::string response = qop_auth
                                   ? Md5Hex(ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
                                   : Md5Hex(ha1 + ":" + nonce + ":" + ha2);
  std::string value = "Digest username=" + Quoted(proxy.user) + ", realm=" + Quoted(realm) +
                      ", nonce=" + Quoted(nonce) + ", uri=" + Quoted(uri) + ", response=\"" + response + "\"";
  if (!algorithm.empty()) value += ", algorithm=" + algorithm;
  if (qop_auth) value += ", qop=auth, nc=" + count + ", cnonce=" + Quoted(cnonce);
  const std::string opaque = challenge.Param("opaque");
  if (!opaque.empty()) value += ", opaque=" + Quoted(opaque);
  return value;
}

// A proxy's answer to a CONNECT: its status and headers.
struct TunnelAnswer {
  int status = 0;
  platform::HttpHeaders headers;
};

// Parses "HTTP/1.x NNN ...\r\nName: value\r\n...\r\n\r\n"; false when it is not such a head.
bool ParseAnswerHead(const std::string& head, TunnelAnswer* answer) {
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.compare(0, 5, "HTTP/") != 0) return false;
  const size_t blank = status_line.find(' ');
  if (blank == std::string::npos || status_line.size() < blank + 4) return false;
  int status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) return false;
    status = status * 10 + (status_line[i] - '0');
  }
  answer->status = status;
  while (line_end != std::string::npos && line_end + 2 < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line(head.data() + start,
                                (line_end == std::string::npos ? head.size() : line_end) - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    answer->headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return true;
}

// Shuts the socket down when the answer has not come by its time; Stop ends the watch.
class AnswerWatch {
 public:
  AnswerWatch(platform::Env& env, SocketHandle socket, uint32_t millis)
      : env_(env), thread_([this, socket, millis] {
          if (!env_.WaitFor(millis, &stop_)) {
            expired_ = true;
            env_.ShutdownSocket(socket);
          }
        }) {}
  ~AnswerWatch() { Stop(); }
  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool expired() const { return expired_; }

 private:
  platform::Env& env_;
  platform::CancelSignal stop_;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

// Reads the answer's head byte by byte, so that nothing the server sends after it is taken.
Status ReadAnswerHead(platform::Env& env, SocketHandle socket, std::string* head) {
  head->clear();
  AnswerWatch watch(env, socket, kTunnelAnswerMillis);
  while (head->size() < 4 || head->compare(head->size() - 4, 4, "\r\n\r\n") != 0) {
    if (head->size() >= kTunnelHeadLimit)
      return Status::Failure(Status::Code::kTooLarge, "proxy answer too long");
    char byte = 0;
    if (env.ReceiveSome(socket, &byte, 1) != 1) {
      watch.Stop();
      if (watch.expired())
        return Status::Failure(Status::Code::kTimeout, "proxy did not answer the CONNECT in time");
      return Status::Failure(Status::Code::kTransfer, "proxy closed the connection before answering");
    }
    *head += byte;
  }
  return Status::Ok();
}

Status ConnectToProxy(platform::Env& env, const ProxyServer& proxy, SocketHandle* socket) {
  std::string address;
  if (!env.InitializeSockets() || !env.ResolveIPv4(proxy.host, &address)) {
    return Status::Failure(Status::Code::kNameLookup, "proxy " + proxy.HostPort() + " has no IPv4 address");
  }
  *socket = env.CreateTcpSocket();
  const platform::ConnectOutcome outcome =
      *socket == platform::kNoSocket
          ? platform::ConnectOutcome::kFailed
          : env.ConnectIPv4Within(*socket, address, proxy.port, kTunnelConnectMillis);
  if (outcome != platform::ConnectOutcome::kConnected) {
    env.CloseSocket(*socket);
    *socket = platform::kNoSocket;
    return Status::Failure(Status::Code::kConnect, "proxy " + proxy.HostPort() + " cannot be reached (" +
                                                       platform::ConnectOutcomeName(outcome) + ")");
  }
  return Status::Ok();
}

// One CONNECT on a new connection; the socket stays open (in `socket`) whatever the answer.
Status AskForTunnel(platform::Env& env, const ProxyServer& proxy, const std::string& target,
                    const std::string& authorization, SocketHandle* socket, TunnelAnswer* answer) {
  if (Status connected = ConnectToProxy(env, proxy, socket); !connected.ok()) return connected;
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  request += "\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    const long moved = env.SendSome(*socket, request.data() + sent, request.size() - sent);
    if (moved <= 0) return Status::Failure(Status::Code::kTransfer, "proxy closed the connection");
    sent += static_cast<size_t>(moved);
  }
  std::string head;
  if (Status read = ReadAnswerHead(env, *socket, &head); !read.ok()) return read;
  if (!ParseAnswerHead(head, answer))
    return Status::Failure(Status::Code::kTransfer, "proxy answer is not HTTP");
  return Status::Ok();
}

std::vector<ProxyChallenge> ChallengesOf(const TunnelAnswer& answer) {
  std::vector<ProxyChallenge> challenges;
  for (const std::string& value : platform::FindHeaders(answer.headers, "Proxy-Authenticate")) {
    challenges.push_back(ParseProxyChallenge(value));
  }
  return challenges;
}

std::string ClientNonce(platform::Env& env) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(env.NowNanos()));
  return Md5Hex(text);
}

}  // namespace

std::string ProxyChallenge::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (SameLetters(key, name)) return value;
  }
  return {};
}

ProxyChallenge ParseProxyChallenge(std::string_view value) {
  ProxyChallenge challenge;
  value = TrimBlanks(value);
  const size_t blank = value.find(' ');
  challenge.scheme = std::string(value.substr(0, blank));
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
  if (IsToken68(TrimBlanks(rest))) return challenge;  // NTLM's or Negotiate's data: no parameters
  while (!rest.empty()) {
    rest = TrimBlanks(rest);
    if (!rest.empty() && rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos) break;
    const std::string name(TrimBlanks(rest.substr(0, equals)));
    rest = TrimBlanks(rest.substr(equals + 1));
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      size_t end = 1;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      param = Unquoted(rest.substr(1, std::min(end, rest.size()) - 1));
      rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    } else {
      const size_t comma = rest.find(',');
      param = std::string(TrimBlanks(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    challenge.params.emplace_back(name, std::move(param));
  }
  return challenge;
}

std::string ProxyAuthorization(const ProxyChallenge& challenge, const ProxyServer& proxy,
                               const std::string& method, const std::string& uri, const std::string& cnonce) {
  if (SameLetters(challenge.scheme, "Basic")) return BasicAuthorization(proxy);
  if (SameLetters(challenge.scheme, "Digest"))
    return DigestAuthorization(challenge, proxy, method, uri, cnonce);
  return {};
}

const ProxyChallenge* PreferredChallenge(const std::vector<ProxyChallenge>& offered) {
  for (const char* scheme : {"Digest", "Basic"}) {
    for (const ProxyChallenge& challenge : offered) {
      if (SameLetters(challenge.scheme, scheme)) return &challenge;
    }
  }
  return nullptr;
}

Status OpenProxyTunnel(platform::Env& env, const ProxyServer& proxy, const std::string& host, uint16_t port,
                       ProxyTunnel* tunnel) {
  *tunnel = ProxyTunnel();
  const ProxyServer target_name{host, port, {}, {}};
  const std::string target = target_name.HostPort();
  std::string authorization;
  std::string scheme = "none";
  // At most two CONNECTs: without credentials, then with them when the proxy asks.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SocketHandle socket = platform::kNoSocket;
    TunnelAnswer answer;
    Status asked = AskForTunnel(env, proxy, target, authorization, &socket, &answer);
    if (asked.ok() && answer.status == 200) {
      tunnel->socket = socket;
      tunnel->scheme = scheme;
      return Status::Ok();
    }
    env.CloseSocket(socket);
    if (!asked.ok()) return asked;
    if (answer.status != 407) {
      return Status::Failure(
          Status::Code::kRefused,
          "proxy " + proxy.HostPort() + " answered the CONNECT with " + std::to_string(answer.status));
    }
    const std::vector<ProxyChallenge> offered = ChallengesOf(answer);
    const ProxyChallenge* challenge = PreferredChallenge(offered);
    const bool can_answer = attempt == 0 && proxy.hasCredentials() && challenge != nullptr;
    if (!can_answer) {
      tunnel->authRefused = true;
      return platform::ProxyRefusal(proxy.HostPort(),
                                    platform::FindHeaders(answer.headers, "Proxy-Authenticate"),
                                    proxy.hasCredentials());
    }
    authorization = ProxyAuthorization(*challenge, proxy, "CONNECT", target, ClientNonce(env));
    scheme = challenge->scheme;
  }
  return Status::Failure(Status::Code::kConnect, "proxy " + proxy.HostPort() + " refused the tunnel");
}

}  // namespace qx
