#include "platform/status.h"

namespace qx::platform {

const char* Status::CodeName() const {
  switch (code_) {
    case Code::kOk:
      return "ok";
    case Code::kNotFound:
      return "not-found";
    case Code::kAlreadyExists:
      return "already-exists";
    case Code::kIoError:
      return "io-error";
    case Code::kUnsupported:
      return "unsupported";
    case Code::kInvalidArgument:
      return "invalid-request";
    case Code::kNameLookup:
      return "name-lookup";
    case Code::kConnect:
      return "connect";
    case Code::kTlsVerification:
      return "tls-verification";
    case Code::kTimeout:
      return "timeout";
    case Code::kTooLarge:
      return "too-large";
    case Code::kCutShort:
      return "cut-short";
    case Code::kTransfer:
      return "transfer";
    case Code::kCancelled:
      return "cancelled";
    case Code::kRefused:
      return "refused";
    case Code::kHttpError:
      return "http-error";
    case Code::kCorruption:
      return "corruption";
    case Code::kProxyRefused:
      return "proxy-refused";
  }
  return "unknown";
}

}  // namespace qx::platform
