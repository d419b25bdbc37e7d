// Signing keys belong to the publisher's tools, which are built for Linux only; the updater on
// Windows only verifies (crypto.h).
#include "platform/signing.h"

namespace qx::platform {
namespace {

Status NotOnWindows() { return Status::Unsupported("package signing is not available on Windows"); }

}  // namespace

Status GenerateSigningKey(const std::string&, std::vector<uint8_t>*) { return NotOnWindows(); }

Status SigningKeyPublicPoint(const std::string&, std::vector<uint8_t>*) { return NotOnWindows(); }

Status SignEcdsaP256(const std::string&, const uint8_t*, size_t, EcdsaP256Signature*) {
  return NotOnWindows();
}

}  // namespace qx::platform
