// qxstore: serves DIR/BUCKET/KEY to the signed GET of the object storage service, in
// virtual-host and path style, for demos and tests on one machine.
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "object_store.h"
#include "package/storage_client.h"

namespace {

using qx::store::Printable;

constexpr const char* kSecretVariable = "QXSTORE_ACCESS_KEY_SECRET";

// Switches that make the store misbehave on purpose, for tests of the client.
struct Faults {
  int64_t cutBodyAt = -1;    // send this many body bytes, then close the connection
  int64_t stallBodyAt = -1;  // send this many body bytes, then send nothing more
  int stallSeconds = 60;
  int delayMillis = 0;  // wait before answering
  int failStatus = 0;   // answer every request with this status and a plain-text body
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

void LogRequest(const httplib::Request& request, int status, const std::string& code, const std::string& id,
                size_t bytes) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::fprintf(stderr, "qxstore: %s \"%s %s\" host=%s status=%d code=%s request_id=%s bytes=%zu\n",
               Printable(request.remote_addr).c_str(), Printable(request.method).c_str(),
               Printable(request.target).c_str(), Printable(request.get_header_value("Host")).c_str(), status,
               code.empty() ? "-" : code.c_str(), id.c_str(), bytes);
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
  }
  return store_request;
}

// Sends a body in pieces, stopping early as the fault switches say.
void SetBodyWithFaults(httplib::Response& response, std::shared_ptr<const std::string> body,
                       const std::string& type, const Faults& faults) {
  const int64_t size = static_cast<int64_t>(body->size());
  const bool stall = faults.stallBodyAt >= 0;
  const int64_t stop_at = std::min(size, stall ? faults.stallBodyAt : faults.cutBodyAt);
  const int stall_seconds = faults.stallSeconds;
  response.set_content_provider(
      body->size(), type,
      [body, stop_at, stall, stall_seconds](size_t offset, size_t length, httplib::DataSink& sink) {
        if (static_cast<int64_t>(offset) >= stop_at) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(stall_seconds);
          while (stall && sink.is_writable() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          return false;  // closes the connection before the announced length
        }
        const size_t piece = std::min<size_t>({length, static_cast<size_t>(stop_at) - offset, 16384});
        return sink.write(body->data() + offset, piece);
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
  app.add_option("--cut-body-at", faults.cutBodyAt, "Test: close the connection after this many body bytes");
  app.add_option("--stall-body-at", faults.stallBodyAt, "Test: stop sending after this many body bytes");
  app.add_option("--stall-seconds", faults.stallSeconds, "Test: how long a stalled body is held");
  app.add_option("--delay-ms", faults.delayMillis, "Test: wait before each answer");
  app.add_option("--fail-status", faults.failStatus,
                 "Test: answer every request with this status, plain text")
      ->check(CLI::Range(100, 599));
  CLI11_PARSE(app, argc, argv);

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
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "qxstore: bad port in --listen\n");
    return 2;
  }

  std::unique_ptr<httplib::Server> server_holder;
  if (tls_cert.empty()) {
    server_holder = std::make_unique<httplib::Server>();
  } else {
    auto tls_server = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
    if (!tls_server->is_valid()) {
      std::fprintf(stderr, "qxstore: cannot use the certificate or key\n");
      return 2;
    }
    server_holder = std::move(tls_server);
  }
  httplib::Server& server = *server_holder;
  auto handle = [&config, &faults](const httplib::Request& request, httplib::Response& response) {
    if (faults.delayMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMillis));
    const std::string id = NewRequestId();
    const int64_t now = qx::CurrentUnixSeconds();
    response.set_header("x-oss-request-id", id);
    response.set_header("Server", "qxstore");
    response.set_header("Date", qx::FormatHttpDate(now));
    if (faults.failStatus != 0) {
      response.status = faults.failStatus;
      response.set_content("qxstore: injected failure\n", "text/plain");
      LogRequest(request, response.status, "", id, response.body.size());
      return;
    }
    qx::store::StoreAnswer answer = qx::store::AnswerRequest(config, ToStoreRequest(request), now, id);
    response.status = answer.status;
    if (answer.status == 200 && (faults.cutBodyAt >= 0 || faults.stallBodyAt >= 0)) {
      SetBodyWithFaults(response, answer.body, answer.contentType, faults);
    } else {
      response.set_content(*answer.body, answer.contentType.c_str());
    }
    LogRequest(request, answer.status, answer.errorCode, id, answer.body->size());
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  server.Patch(".*", handle);
  server.Options(".*", handle);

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
  std::printf("listening on %s:%d\n", shown_address.c_str(), port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
