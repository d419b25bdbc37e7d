#include "package/signature_fetch.h"

#include "log/update_log.h"
#include "package/signature.h"

namespace qx {
namespace {

// A signature object is 64 bytes; anything much larger is not one.
constexpr int64_t kSignatureObjectLimit = 4096;

}  // namespace

SignatureOutcome FetchSignature(const ObjectSource& source, const FetchEnvironment& environment,
                                std::vector<uint8_t>* signature) {
  ObjectSource sig = source;
  sig.key = source.key + ".sig";
  sig.options.limits.bodyLimitBytes = kSignatureObjectLimit;
  for (int32_t attempt = 1; attempt <= environment.retry.maxAttempts; ++attempt) {
    if (attempt > 1 && !WaitBeforeAttempt(*environment.env, environment.retry, attempt, environment.cancel)) {
      return SignatureOutcome::kCancelled;
    }
    StorageObject object = GetObjectToBuffers(sig.options, sig.bucket, sig.key, environment.cancel);
    LogClockCorrection(environment.log, sig);
    LogEntry entry;
    entry.step = "fetch " + sig.key;
    AddStatusToLogEntry(object.status, &entry);
    entry.region = sig.region;
    entry.attempt = attempt;
    if (object.status.ok()) {
      signature->clear();
      for (const auto& buffer : object.body)
        signature->insert(signature->end(), buffer.begin(), buffer.end());
      const bool well_formed = signature->size() == kSignatureSize;
      entry.outcome = well_formed ? "ok" : "rejected";
      entry.bytes = static_cast<int64_t>(signature->size());
      if (!well_formed) entry.detail = "not a signature";
      LogStep(environment.log, entry);
      return well_formed ? SignatureOutcome::kFound : SignatureOutcome::kRejected;
    }
    if (object.status.IsCancelled()) {
      entry.outcome = "cancelled";
      LogStep(environment.log, entry);
      return SignatureOutcome::kCancelled;
    }
    if (object.status.IsHttpError() && object.status.http_status() == 404) {
      entry.outcome = "missing";
      entry.detail = "no signature object";
      LogStep(environment.log, entry);
      return SignatureOutcome::kMissing;
    }
    if (object.status.IsTooLarge()) {
      entry.outcome = "rejected";
      entry.detail = "not a signature";
      LogStep(environment.log, entry);
      return SignatureOutcome::kRejected;
    }
    const bool passing = IsPassingFailure(object.status);
    entry.outcome = passing && attempt < environment.retry.maxAttempts ? "retry" : "failed";
    LogStep(environment.log, entry);
    if (!passing) return SignatureOutcome::kUnavailable;
  }
  return SignatureOutcome::kUnavailable;
}

}  // namespace qx
