// qxstore: serves DIR/BUCKET/KEY to the signed GET (and HEAD) of the object storage service, in
// virtual-host and path style, for demos and tests on one machine. Objects are streamed from
// their files with one byte range, ETag and If-Match; switches inject faults for client tests.
// Connections are bounded in number, head size and time (connection_guard.h).
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "connection_guard.h"
#include "object_store.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "storage/http_date.h"

namespace {

using qx::store::Printable;

constexpr const char* kSecretVariable = "QXSTORE_ACCESS_KEY_SECRET";
constexpr const char* kWriteSecretVariable = "QXSTORE_WRITE_KEY_SECRET";

// Switches that make the store misbehave on purpose, for tests of the client.
struct Faults {
  int64_t cutBodyAt = -1;    // send this many body bytes of an object, then close the connection
  int64_t cutRequests = -1;  // cut only the first this many object bodies longer than cutBodyAt
  std::string cutKeySuffix;  // cut only objects whose key ends so
  int64_t stallBodyAt = -1;  // send this many body bytes of an object, then send nothing more
  int stallSeconds = 60;
  int delayMillis = 0;                 // wait before answering
  int failStatus = 0;                  // answer with this status and a plain-text body
  int64_t failRequests = -1;           // only the first this many requests get failStatus
  int64_t throttleBytesPerSecond = 0;  // send every body no faster than this

  // Counted over the life of the process, by every connection's thread.
  std::atomic<int64_t> cutsDone{0};
  std::atomic<int64_t> failuresDone{0};
};

// The largest piece of a body read and sent at once: the memory an answer holds.
constexpr size_t kPieceBytes = 64 * 1024;

// How one body is sent.
struct BodyPlan {
  int64_t stopAt = -1;  // after this many bytes: close the connection, or stall first
  bool stall = false;
  int stallSeconds = 0;
  int64_t bytesPerSecond = 0;  // 0: as fast as the connection takes it
};

std::string NewRequestId() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  char text[25];
  std::snprintf(text, sizeof text, "%08X%016llX", static_cast<unsigned>(generator() & 0xFFFFFFFF),
                static_cast<unsigned long long>(generator()));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One line per request; `cutAt` is the count of body bytes sent before the connection is
// closed on purpose, or -1.
void LogRequest(const httplib::Request& request, int status, const std::string& code, const std::string& id,
                uint64_t bytes, int64_t cutAt) {
  static std::mutex lock;
  const std::string range = request.has_header("Range") ? Printable(request.get_header_value("Range")) : "-";
  const std::string cut = cutAt >= 0 ? " cut=" + std::to_string(cutAt) : "";
  const std::string authorization = request.get_header_value("Authorization");
  const char* auth = authorization.empty()                                    ? "none"
                     : authorization.compare(0, 4, "OSS ") == 0               ? "oss"
                     : authorization.compare(0, 17, "AWS4-HMAC-SHA256 ") == 0 ? "sigv4"
                                                                              : "other";
  std::lock_guard<std::mutex> hold(lock);
  std::fprintf(
      stderr,
      "qxstore: %s \"%s %s %s\" host=%s range=%s status=%d code=%s request_id=%s bytes=%llu auth=%s%s\n",
      Printable(request.remote_addr).c_str(), Printable(request.method).c_str(),
      Printable(request.target).c_str(), Printable(request.version).c_str(),
      Printable(request.get_header_value("Host")).c_str(), range.c_str(), status,
      code.empty() ? "-" : code.c_str(), id.c_str(), static_cast<unsigned long long>(bytes), auth,
      cut.c_str());
}

// A Content-Length other than 0, or a Transfer-Encoding.
bool AnnouncesBody(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  return request.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos;
}

qx::store::StoreRequest ToStoreRequest(const httplib::Request& request) {
  qx::store::StoreRequest store_request;
  store_request.method = request.method;
  store_request.host = request.get_header_value("Host");
  store_request.target = request.target;
  store_request.date = request.get_header_value("Date");
  store_request.authorization = request.get_header_value("Authorization");
  store_request.contentMd5 = request.get_header_value("Content-MD5");
  store_request.contentType = request.get_header_value("Content-Type");
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.compare(0, 6, "x-oss-") == 0) store_request.ossHeaders[lower] = value;
    // Repeated headers are joined as the signature algorithms do.
    auto [entry, fresh] = store_request.headers.emplace(lower, value);
    if (!fresh) entry->second += "," + value;
  }
  store_request.announcesBody = AnnouncesBody(request);
  store_request.range = request.get_header_value("Range");
  if (request.has_header("If-Match")) store_request.ifMatch = request.get_header_value("If-Match");
  return store_request;
}

// Waits until `until`, in short steps; false when the client can no longer be written to.
bool WaitUntil(std::chrono::steady_clock::time_point until, httplib::DataSink& sink) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    if (!sink.is_writable()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// Sends the body of an answer in pieces of at most kPieceBytes: an object is read from its open
// file piece by piece, an error body from memory. The plan may pace the pieces, or stop early.
void SetBody(httplib::Response& response, const qx::store::StoreAnswer& answer, const BodyPlan& plan) {
  const uint64_t size = answer.BodySize();
  if (size == 0) {
    response.set_content("", answer.contentType);
    return;
  }
  struct Sending {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const qx::store::ObjectFile> object;
    uint64_t objectOffset = 0;
    BodyPlan plan;
    std::unique_ptr<char[]> buffer;
    std::optional<std::chrono::steady_clock::time_point> began;
  };
  auto sending = std::make_shared<Sending>();
  sending->text = answer.body;
  sending->object = answer.object;
  sending->objectOffset = answer.offset;
  sending->plan = plan;
  if (answer.object) sending->buffer = std::make_unique<char[]>(kPieceBytes);
  response.set_content_provider(
      static_cast<size_t>(size), answer.contentType,
      [sending](size_t offset, size_t length, httplib::DataSink& sink) {
        const BodyPlan& plan = sending->plan;
        if (!sending->began) sending->began = std::chrono::steady_clock::now();
        if (plan.stopAt >= 0 && static_cast<int64_t>(offset) >= plan.stopAt) {
          if (plan.stall)
            WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(plan.stallSeconds), sink);
          return false;  // closes the connection before the announced length
        }
        size_t piece = std::min(length, kPieceBytes);
        if (plan.stopAt >= 0) piece = std::min(piece, static_cast<size_t>(plan.stopAt) - offset);
        if (plan.bytesPerSecond > 0) {
          // Pieces of a twentieth of a second, each sent once the bytes before it and itself
          // are within the rate since the first.
          piece = std::min(piece, static_cast<size_t>(std::max<int64_t>(1, plan.bytesPerSecond / 20)));
          const std::chrono::duration<double> due(static_cast<double>(offset + piece) /
                                                  static_cast<double>(plan.bytesPerSecond));
          if (!WaitUntil(
                  *sending->began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due),
                  sink)) {
            return false;
          }
        }
        if (!sending->object) return sink.write(sending->text->data() + offset, piece);
        const int64_t got =
            sending->object->ReadAt(sending->objectOffset + offset, sending->buffer.get(), piece);
        // A file cut shorter since it was opened: the body ends short rather than padded.
        if (got <= 0) return false;
        return sink.write(sending->buffer.get(), static_cast<size_t>(got));
      });
}

bool ReadSecretFile(const std::string& path, std::string* secret) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, *secret);
  while (!secret->empty() && (secret->back() == '\r' || secret->back() == ' ')) secret->pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Local object store: answers signed GETs (signature version 1) with the files of DIR/BUCKET/KEY."};
  std::string listen, root, secret, secret_file, tls_cert, tls_key;
  qx::store::StoreConfig config;
  Faults faults;
  app.add_option("--listen", listen, "ADDR:PORT to listen on (port 0: any free port)")->required();
  app.add_option("--root", root, "Folder holding one folder per bucket")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--access-key-id", config.accessKeyId, "The access key id that requests must use")
      ->required();
  auto* secret_option = app.add_option("--access-key-secret", secret,
                                       std::string("The access key secret (visible to other users; prefer ") +
                                           "--access-key-secret-file or " + kSecretVariable + ")");
  app.add_option("--access-key-secret-file", secret_file, "File whose first line is the access key secret")
      ->excludes(secret_option)
      ->check(CLI::ExistingFile);
  auto* cert_option = app.add_option("--tls-cert", tls_cert, "Serve HTTPS with this PEM certificate")
                          ->check(CLI::ExistingFile);
  app.add_option("--tls-key", tls_key, "The PEM private key of --tls-cert")
      ->check(CLI::ExistingFile)
      ->needs(cert_option);
  cert_option->needs("--tls-key");
  app.add_option("--max-skew-seconds", config.maxSkewSeconds,
                 "Largest accepted difference of the Date header");
  auto* cut_option = app.add_option(
      "--cut-body-at", faults.cutBodyAt,
      "Test: close the connection after this many body bytes of an object answer longer than that");
  app.add_option("--cut-requests", faults.cutRequests,
                 "Test: cut only the first K object answers longer than --cut-body-at (default: all)")
      ->check(CLI::NonNegativeNumber)
      ->needs(cut_option);
  app.add_option("--cut-key-suffix", faults.cutKeySuffix,
                 "Test: cut only objects whose key ends with this text (e.g. .BIN: packages, not signatures)")
      ->needs(cut_option);
  app.add_option("--stall-body-at", faults.stallBodyAt,
                 "Test: stop sending after this many body bytes of an object answer");
  app.add_option("--stall-seconds", faults.stallSeconds, "Test: how long a stalled body is held");
  app.add_option("--delay-ms", faults.delayMillis, "Test: wait before each answer");
  auto* fail_option =
      app.add_option("--fail-status", faults.failStatus,
                     "Test: answer every request (or the first --fail-requests) with this status, plain text")
          ->check(CLI::Range(100, 599));
  app.add_option("--fail-requests", faults.failRequests,
                 "Test: only the first K requests of any kind get --fail-status (default: all)")
      ->check(CLI::NonNegativeNumber)
      ->needs(fail_option);
  app.add_option("--throttle-bps", faults.throttleBytesPerSecond,
                 "Test: send every body at no more than this many bytes per second")
      ->check(CLI::PositiveNumber);
  qx::store::ConnectionLimits limits;
  // httplib refuses sockets numbered past FD_SETSIZE (1024), and a connection holds its socket
  // and the object file it serves.
  app.add_option("--max-connections", limits.maxConnections,
                 "Connections served at once (at most 500); one more is answered 503 and closed")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{500}));
  app.add_option("--max-header-bytes", limits.maxHeaderBytes,
                 "Largest request head (request line and headers); a larger one is answered 431")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1024}, size_t{1} << 20));
  app.add_option("--header-timeout", limits.headerSeconds,
                 "Seconds for a whole request head to arrive; a slower client is answered 408 and closed")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--idle-timeout", limits.idleSeconds,
                 "Seconds a kept-alive connection may wait for its next request")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--send-timeout", limits.sendSeconds,
                 "Seconds a client may take no byte of an answer before it is dropped")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  bool ignore_range = false;
  app.add_flag("--ignore-range", ignore_range,
               "Test: act as a server without ranges: ignore Range, always the whole object with 200");
  app.add_flag("--public-read", config.publicRead,
               "Serve GET and HEAD without a signature too, as a public-read bucket or a CDN's origin does");
  std::string write_secret_file;
  app.add_option("--write-key-id", config.writeKeyId,
                 std::string("Accept PUT and multipart uploads signed with this key (its secret from "
                             "--write-key-secret-file or ") +
                     kWriteSecretVariable + "); it may also read");
  app.add_option("--write-key-secret-file", write_secret_file,
                 "File whose first line is the write key's secret")
      ->check(CLI::ExistingFile);
  app.add_option("--max-object-bytes", config.maxObjectBytes, "Largest object or part a PUT may write")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (!config.writeKeyId.empty()) {
    if (!write_secret_file.empty()) {
      if (!ReadSecretFile(write_secret_file, &config.writeKeySecret)) {
        std::fprintf(stderr, "qxstore: cannot read %s\n", write_secret_file.c_str());
        return 2;
      }
    } else if (const char* value = std::getenv(kWriteSecretVariable)) {
      config.writeKeySecret = value;
    }
    if (config.writeKeySecret.empty() || config.writeKeyId == config.accessKeyId) {
      std::fprintf(stderr,
                   "qxstore: the write key needs a secret (--write-key-secret-file or %s) and an id of its "
                   "own\n",
                   kWriteSecretVariable);
      return 2;
    }
    limits.acceptsWrites = true;
  }

  if (!secret_file.empty()) {
    if (!ReadSecretFile(secret_file, &secret)) {
      std::fprintf(stderr, "qxstore: cannot read %s\n", secret_file.c_str());
      return 2;
    }
  } else if (secret.empty()) {
    if (const char* value = std::getenv(kSecretVariable)) secret = value;
  }
  if (secret.empty()) {
    std::fprintf(stderr,
                 "qxstore: no access key secret (--access-key-secret, --access-key-secret-file or %s)\n",
                 kSecretVariable);
    return 2;
  }
  config.accessKeySecret = secret;
  config.root = root;
  config.rangesSupported = !ignore_range;

  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    std::fprintf(stderr, "qxstore: --listen takes ADDR:PORT\n");
    return 2;
  }
  std::string address = listen.substr(0, colon);
  const std::string shown_address = address;
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  int port = 0;
  if (!qx::platform::ParseDecimal(std::string_view(listen).substr(colon + 1), &port, 65535)) {
    std::fprintf(stderr, "qxstore: bad port in --listen\n");
    return 2;
  }

  // A client that goes away mid-answer must not end the store.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<httplib::Server> server_holder;
  std::function<void()> widen_backlog;
  if (tls_cert.empty()) {
    auto plain_server = std::make_unique<qx::store::GuardedServer>(limits);
    widen_backlog = [server = plain_server.get()] { server->WidenBacklog(); };
    server_holder = std::move(plain_server);
  } else {
    auto tls_server =
        std::make_unique<qx::store::GuardedTlsServer>(tls_cert.c_str(), tls_key.c_str(), limits);
    if (!tls_server->is_valid()) {
      std::fprintf(stderr, "qxstore: cannot use the certificate or key\n");
      return 2;
    }
    widen_backlog = [server = tls_server.get()] { server->WidenBacklog(); };
    server_holder = std::move(tls_server);
  }
  httplib::Server& server = *server_holder;
  auto handle = [&config, &faults](const httplib::Request& request, httplib::Response& response) {
    // httplib cuts the body to the request's ranges itself once the handler returns; the store
    // has applied the Range header already (or ignores it on purpose), so httplib must not. The
    // request object is httplib's own non-const one, handed over as const.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (faults.delayMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMillis));
    const std::string id = NewRequestId();
    const int64_t now = qx::platform::UnixSeconds();
    response.set_header("x-oss-request-id", id);
    response.set_header("Server", "qxstore");
    response.set_header("Date", qx::FormatHttpDate(now));
    BodyPlan plan;
    plan.bytesPerSecond = faults.throttleBytesPerSecond;
    const bool served = qx::store::IsServedRequest(request.method, AnnouncesBody(request));  // a read
    if (served && faults.failStatus != 0 &&
        (faults.failRequests < 0 || faults.failuresDone++ < faults.failRequests)) {
      qx::store::StoreAnswer failure;
      failure.status = faults.failStatus;
      failure.contentType = "text/plain";
      failure.body = std::make_shared<const std::string>("qxstore: injected failure\n");
      response.status = failure.status;
      SetBody(response, failure, plan);
      LogRequest(request, response.status, "", id, failure.BodySize(), -1);
      return;
    }
    qx::store::StoreAnswer answer = qx::store::AnswerRequest(config, ToStoreRequest(request), now, id);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    const int64_t size = static_cast<int64_t>(answer.BodySize());
    if (answer.object && faults.stallBodyAt >= 0 && size > faults.stallBodyAt) {
      plan.stopAt = faults.stallBodyAt;
      plan.stall = true;
      plan.stallSeconds = faults.stallSeconds;
    } else if (answer.object && faults.cutBodyAt >= 0 && size > faults.cutBodyAt &&
               EndsWith(answer.key, faults.cutKeySuffix) &&
               (faults.cutRequests < 0 || faults.cutsDone++ < faults.cutRequests)) {
      plan.stopAt = faults.cutBodyAt;
    }
    SetBody(response, answer, plan);
    LogRequest(request, answer.status, answer.errorCode, id, answer.BodySize(),
               plan.stall ? -1 : plan.stopAt);
  };
  // GET and HEAD (httplib routes both to the GET handlers).
  server.Get(".*", handle);
  // Writes, their bodies streamed to the store's files rather than gathered in memory.
  auto handle_write = [&config, &faults](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
    if (faults.delayMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMillis));
    const std::string id = NewRequestId();
    const int64_t now = qx::platform::UnixSeconds();
    response.set_header("x-oss-request-id", id);
    response.set_header("x-amz-request-id", id);
    response.set_header("Server", "qxstore");
    response.set_header("Date", qx::FormatHttpDate(now));
    qx::store::BodyReader body = [&reader, &request](const std::function<bool(const char*, size_t)>& sink) {
      if (!qx::store::IsWriteMethod(request.method) || request.method == "DELETE") return true;
      return reader([&sink](const char* data, size_t size) { return sink(data, size); });
    };
    const qx::store::StoreAnswer answer =
        qx::store::AnswerWrite(config, ToStoreRequest(request), now, id, body);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    SetBody(response, answer, BodyPlan{});
    LogRequest(request, answer.status, answer.errorCode, id, answer.BodySize(), -1);
  };
  if (qx::store::AcceptsWrites(config)) {
    server.Put(".*", handle_write);
    server.Post(".*", handle_write);
    server.Delete(".*", [&handle_write](const httplib::Request& request, httplib::Response& response) {
      handle_write(request, response, httplib::ContentReader({}, {}));
    });
  }
  // Any other request, or one with a body, is answered before httplib would read its body; the
  // connection layer then closes the connection.
  server.set_pre_routing_handler([&handle, &config](const httplib::Request& request,
                                                    httplib::Response& response) {
    if (qx::store::IsServedRequest(request.method, AnnouncesBody(request), qx::store::AcceptsWrites(config)))
      return httplib::Server::HandlerResponse::Unhandled;
    handle(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_expect_100_continue_handler([&handle, &config](const httplib::Request& request,
                                                            httplib::Response& response) {
    if (qx::store::IsServedRequest(request.method, AnnouncesBody(request), qx::store::AcceptsWrites(config)))
      return 100;
    handle(request, response);
    return response.status;
  });
  // httplib refuses a Range header it cannot parse with a bare 416 before any handler runs. The
  // service ignores such a header instead, so a GET refused that way is answered here in full.
  // Every answer of the handler carries a request id, so one without it never reached it.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&handle](const httplib::Request& request, httplib::Response& response) {
        const bool refused_range = response.status == 416 && !response.has_header("x-oss-request-id") &&
                                   request.method == "GET" && request.has_header("Range") &&
                                   !request.has_header("Transfer-Encoding") &&
                                   (request.get_header_value("Content-Length").empty() ||
                                    request.get_header_value("Content-Length") == "0");
        if (!refused_range) return httplib::Server::HandlerResponse::Unhandled;
        handle(request, response);
        return httplib::Server::HandlerResponse::Handled;
      }));

  if (port == 0) {
    port = server.bind_to_any_port(address);
    if (port < 0) port = -1;
  } else if (!server.bind_to_port(address, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "qxstore: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  widen_backlog();
  std::printf("listening on %s:%d\n", shown_address.c_str(), port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
