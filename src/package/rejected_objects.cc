#include "package/rejected_objects.h"

#include <algorithm>

#include "platform/crypto.h"
#include "storage/client.h"

namespace qx {
namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

bool Noted(const UpdaterState& state, const std::string& key) {
  const std::string stored = key.substr(0, kMaxObjectKeyBytes);
  return std::any_of(state.rejected.begin(), state.rejected.end(),
                     [&stored](const RejectedObject& object) { return object.key == stored; });
}

}  // namespace

std::string RejectionTag(const std::string& etag, const std::vector<uint8_t>& signature) {
  const platform::Sha256Digest digest = platform::Sha256(signature.data(), signature.size());
  // The signature's part is kept whole: an ETag too long for the note is cut first.
  const std::string signed_by = " sig:" + Hex(digest.data(), 8);
  return etag.substr(0, kMaxEtagBytes - signed_by.size()) + signed_by;
}

bool StillRejected(const ObjectSource& source, const std::vector<uint8_t>& signature,
                   const FetchEnvironment& environment) {
  if (environment.state == nullptr) return false;
  const int64_t now = environment.env->UnixSeconds();
  const UpdaterState state = environment.state->Get();
  const RejectedObject* rejected = StandingRejection(state, source.key, now);
  if (rejected == nullptr) return false;
  const std::string since = std::to_string((now - rejected->rejectedAtUnixSeconds) / 60) + " min ago";
  std::string etag;
  const platform::Status asked =
      HeadObjectEtag(source.options, source.bucket, source.key, environment.cancel, &etag);
  if (!asked.ok()) {
    LogFetchStep(environment.log, "fetch " + source.key, "skipped", source.region,
                 "its signature failed " + since + " and whether it changed cannot be asked now: not fetched",
                 &asked);
    return true;
  }
  if (etag.empty() || RejectionTag(etag, signature) != rejected->etag) {
    LogFetchStep(
        environment.log, "fetch " + source.key, "again", source.region,
        "its signature failed " + since + ", but the object or its signature changed since: fetched again");
    return false;
  }
  LogFetchStep(environment.log, "fetch " + source.key, "skipped", source.region,
               "its signature failed " + since + " and neither it (ETag " + etag +
                   ") nor its signature changed: not fetched again before a day has passed");
  return true;
}

void RememberRejected(const ObjectSource& source, const std::string& etag,
                      const std::vector<uint8_t>& signature, const FetchEnvironment& environment) {
  if (environment.state == nullptr) return;
  const int64_t now = environment.env->UnixSeconds();
  const std::string tag = RejectionTag(etag, signature);
  environment.state->Update([&](UpdaterState* state) { NoteRejectedObject(state, source.key, tag, now); });
  LogFetchStep(environment.log, "fetch " + source.key, "remembered", source.region,
               "rejected at ETag " + (etag.empty() ? std::string("(none)") : etag) +
                   ": not fetched again until it or its signature changes, or for a day");
}

void ForgetRejected(const ObjectSource& source, const FetchEnvironment& environment) {
  if (environment.state == nullptr || !Noted(environment.state->Get(), source.key)) return;
  environment.state->Update([&](UpdaterState* state) { ForgetRejectedObject(state, source.key); });
}

}  // namespace qx
