// The offer and the manifest file that sets it: parsing, the line that says what is offered, and
// the board from which every worker reads the current offer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "link/wire.h"
#include "rollout.h"

namespace qx::server {

struct Offer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint64_t sizeBytes = 0;
  Rollout rollout;  // which machines are offered it; the others get 0.0.0 ("no update")
};

// "MAJOR.MINOR.BUILD" into `offer`; false when the text is not three unsigned numbers.
bool ParseVersion(const std::string& text, Offer* offer);

// A manifest: lines "version = MAJOR.MINOR.BUILD" and "size_bytes = N", and optionally
// "rollout_percent = P" (0 to 100, up to two decimals; 100 when absent), "rollout_seed = TEXT"
// and "paused = true|false" (false when absent); '#' starts a comment. False, with the line and
// the reason in `*error` (when given) and `*offer` untouched, when a line is malformed, a key
// unknown or a required key missing.
bool ParseManifest(const std::string& text, Offer* offer, std::string* error = nullptr);

// One line that says what is offered to whom: "offer 2.6.0, 1834123 bytes, to 20% of machines
// (seed 'spring')", "... , paused: offered to nobody".
std::string OfferSummary(const Offer& offer);

// The offer every worker answers with and the rollout that decides who gets it; replaced whole
// when the manifest changes, so a Hello sees the old release or the new one, never a mix.
struct Published {
  Offer offer;
  std::array<uint8_t, kVersionOfferSize> release{};
  std::array<uint8_t, kVersionOfferSize> noUpdate{};  // 0.0.0: every updater reads "no update"
};

class OfferBoard {
 public:
  explicit OfferBoard(const Offer& offer) { Set(offer); }
  void Set(const Offer& offer) {
    auto published = std::make_shared<Published>();
    published->offer = offer;
    published->release =
        EncodeVersionOffer({offer.major, offer.minor, offer.build, PackageSizeField(offer.sizeBytes)});
    published->noUpdate = EncodeVersionOffer({0, 0, 0, 0});
    std::lock_guard<std::mutex> hold(lock_);
    current_ = std::move(published);
  }
  std::shared_ptr<const Published> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return current_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Published> current_;
};

// The manifest's bytes, or false with the reason when it cannot be read or is larger than 64 KiB.
bool ReadManifestText(const std::string& path, std::string* text, std::string* error);

// Compares the manifest's bytes with those last seen (a same-size edit within the file system's
// timestamp granularity is still seen) and takes a changed, valid manifest as the offer for the
// next Hellos, saying so on standard output. A changed manifest that is not valid is reported on
// standard error once and the offer stays as it was.
void CheckManifest(const std::string& path, std::string* last_seen, OfferBoard* offers);

}  // namespace qx::server
