// The answers of the local object store: a signed GET (signature version 1) of DIR/BUCKET/KEY,
// with the service's error codes and XML error bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace qx::store {

struct StoreConfig {
  std::filesystem::path root;
  std::string accessKeyId;
  std::string accessKeySecret;
  int64_t maxSkewSeconds = 15 * 60;
};

struct StoreRequest {
  std::string method;
  std::string host;    // the Host header
  std::string target;  // path and query as sent
  std::string date;
  std::string authorization;
  std::string contentMd5;
  std::string contentType;
  std::map<std::string, std::string> ossHeaders;  // lower-case x-oss-* names
};

struct StoreAnswer {
  int status = 200;
  std::string errorCode;  // empty on success
  std::string contentType;
  std::shared_ptr<const std::string> body;
  std::string bucket;
  std::string key;
};

// Answers one request at the time `now` (seconds since 1970) with request id `requestId`.
StoreAnswer AnswerRequest(const StoreConfig& config, const StoreRequest& request, int64_t now,
                          const std::string& requestId);

// Replaces control characters and non-ASCII bytes by \xNN, for log lines.
std::string Printable(const std::string& text);

}  // namespace qx::store
