// qxpack upload: puts the objects that qxpack release laid out (FOLDER/BUCKET/KEY) into the
// buckets with the store's PUT, signed with a write key that is kept apart from the updater's
// read key. Large objects go in parts (multipart upload). Objects already in a bucket with the
// same size and checksum are not sent again, and a multipart upload goes on from the parts the
// store took (FOLDER/.qxpack-upload/BUCKET/KEY.parts), so an interrupted upload is resumed by
// running it again. Each object is checked after upload (HEAD: size and ETag against the MD5 sent). The
// signature objects go last, each only after the object it signs is in place, so a half-finished
// upload never offers a signature for a missing package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/signer.h"

namespace qx::tools {

// The environment variable that may hold the write key's secret.
constexpr const char* kWriteSecretVariable = "QXPACK_WRITE_KEY_SECRET";

struct UploadOptions {
  std::string folder;                              // FOLDER/BUCKET/KEY
  std::string endpoint;                            // for every bucket without its own
  std::map<std::string, std::string> endpointFor;  // bucket -> endpoint
  StorageProvider provider = StorageProvider::kOss;
  std::string region = "us-east-1";
  std::string accessKeyId;
  std::string secretFile;         // first line: the write key's secret; else kWriteSecretVariable
  uint64_t partBytes = 8u << 20;  // objects larger than this go in parts of this size
  int timeoutSeconds = 60;        // no progress for this long ends a request
  bool showProgress = false;
};

// Checks what can be checked before anything is sent (the part size, the write key's secret at
// hand), so that a release made to be uploaded is not made in vain.
bool CheckUploadOptions(const UploadOptions& options, std::string* error);

// Exit code: 0 every object in place and checked, 1 a failure (said on standard error), 2 a wrong
// argument.
int RunUpload(const UploadOptions& options);

}  // namespace qx::tools
