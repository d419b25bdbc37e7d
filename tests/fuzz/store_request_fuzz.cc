// qxstore's answers to arbitrary requests: the target, query and headers of a read or a write,
// unsigned, signed with a forged header, or signed with the real keys (OSS v1 or SigV4) over a
// fuzzed key, sub-resources and body, so the writes and the multipart body reader are reached.
// Properties: every answer is a status with an error document or an object inside its file, and
// nothing is written outside the store's folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "object_store.h"
#include "storage/client.h"

namespace {

namespace fs = std::filesystem;

using qx::fuzz::InputReader;
using qx::fuzz::Require;

constexpr int64_t kNow = 1700000000;

struct Folder {
  fs::path base;
  qx::store::StoreConfig config;

  Folder() {
    char name[] = "/tmp/qx-store-fuzz.XXXXXX";
    base = ::mkdtemp(name);
    config.root = base / "root";
    config.accessKeyId = "read-id-00000001";
    config.accessKeySecret = "read-secret-0123456789abcdefgh";
    config.writeKeyId = "write-id-0000001";
    config.writeKeySecret = "write-secret-0123456789abcdefg";
    config.maxObjectBytes = 4096;
    std::ofstream(base / "outside") << "outside";
    Reset();
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  // A fresh bucket with one object, so the folder does not grow with the run.
  void Reset() {
    std::error_code ignored;
    fs::remove_all(config.root, ignored);
    fs::create_directories(config.root / "qx-bucket" / "qx");
    std::ofstream(config.root / "qx-bucket" / "qx" / "k") << "object bytes";
  }
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

// The next field of the input: up to a line feed.
std::string Field(InputReader& in, size_t limit = 256) {
  std::string text;
  while (in.restSize() > 0 && text.size() < limit) {
    const char c = static_cast<char>(in.Byte());
    if (c == '\n') break;
    text.push_back(c);
  }
  return text;
}

const char* const kMethods[] = {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH"};

qx::store::StoreRequest Signed(const qx::StorageOptions& options, const qx::StorageRequest& what,
                               bool* built) {
  qx::platform::HttpRequest http;
  qx::store::StoreRequest request;
  *built = qx::BuildStorageRequest(options, what, kNow, &http).ok();
  if (!*built) return request;
  request.method = http.method;
  const size_t authority = http.url.find("://") + 3;
  const size_t path = http.url.find('/', authority);
  request.host = http.url.substr(authority, path - authority);
  request.target = http.url.substr(path);
  request.headers["host"] = request.host;
  for (const auto& [name, value] : http.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[lower] = value;
    if (lower == "date") request.date = value;
    if (lower == "authorization") request.authorization = value;
    if (lower == "content-type") request.contentType = value;
    if (lower == "content-md5") request.contentMd5 = value;
  }
  return request;
}

void CheckAnswer(const qx::store::StoreAnswer& answer) {
  Require(answer.status >= 200 && answer.status <= 599);
  if (answer.object) {
    Require(answer.offset + answer.length <= answer.object->size());
  } else if (answer.status >= 300) {
    Require(answer.body != nullptr && answer.body->find("<Error>") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Folder& folder = TheFolder();
  static int runs = 0;
  if (++runs % 500 == 0) folder.Reset();
  InputReader in(data, size);
  const uint8_t mode = in.Byte();
  const std::string method = kMethods[in.Byte() % 6];
  qx::store::StoreRequest request;
  if (mode & 1) {
    // Signed with the real keys, over a fuzzed key and sub-resources.
    qx::StorageOptions options;
    options.provider = (mode & 2) ? qx::StorageProvider::kS3 : qx::StorageProvider::kOss;
    options.endpoint = (mode & 4) ? "qx-store.example" : "127.0.0.1:9920";
    const bool write = (mode & 8) != 0;
    options.accessKeyId = write ? folder.config.writeKeyId : folder.config.accessKeyId;
    options.accessKeySecret = write ? folder.config.writeKeySecret : folder.config.accessKeySecret;
    qx::StorageRequest what;
    what.method = method;
    what.bucket = "qx-bucket";
    what.key = Field(in);
    const std::string name = Field(in, 16), value = Field(in, 64);
    if (!name.empty()) what.query.emplace_back(name, value);
    if (mode & 16) what.query.emplace_back("partNumber", Field(in, 8));
    what.contentType = "application/octet-stream";
    bool built = false;
    request = Signed(options, what, &built);
    if (!built) return 0;
  } else {
    request.method = method;
    request.host = Field(in);
    request.target = Field(in);
    request.authorization = Field(in);
    request.date = Field(in);
    request.ossHeaders["x-oss-date"] = Field(in);
    request.headers["x-amz-date"] = Field(in);
    request.headers["x-amz-content-sha256"] = Field(in);
    request.headers["host"] = request.host;
    request.contentMd5 = Field(in);
    request.range = Field(in);
  }
  const std::string body(reinterpret_cast<const char*>(in.rest()), in.restSize());
  qx::store::StoreAnswer answer;
  if (qx::store::IsWriteMethod(request.method)) {
    const qx::store::BodyReader reader = [&body](const std::function<bool(const char*, size_t)>& sink) {
      return sink(body.data(), body.size());
    };
    answer = qx::store::AnswerWrite(folder.config, request, kNow, "RID", reader);
  } else {
    answer = qx::store::AnswerRequest(folder.config, request, kNow, "RID");
  }
  CheckAnswer(answer);
  // Nothing beside the store's folder changed.
  std::ifstream outside(folder.base / "outside");
  std::string text;
  std::getline(outside, text);
  Require(text == "outside");
  for (const auto& entry : fs::directory_iterator(folder.base)) {
    const std::string name = entry.path().filename().string();
    Require(name == "root" || name == "outside");
  }
  return 0;
}
