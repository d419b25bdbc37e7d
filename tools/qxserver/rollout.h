// Staged rollout: which machines are offered the release. Every machine falls in a fixed
// bucket from 0 to 9999, a hash of the rollout seed, its peer address and the fields of its
// machine profile that stay the same from run to run; a release rolled out to P % reaches the
// buckets below P × 100. Raising P only adds buckets, so a machine once inside stays inside.
#pragma once

#include <cstdint>
#include <string>

#include "link/machine_profile.h"

namespace qx::server {

constexpr uint32_t kRolloutBuckets = 10000;  // one per hundredth of a percent

struct Rollout {
  uint32_t basisPoints = kRolloutBuckets;  // hundredths of a percent of the machines offered
  std::string seed;                        // picks which machines come first
  bool paused = false;                     // nobody is offered the release
};

// The machine's bucket in [0, kRolloutBuckets): the first 8 bytes of the SHA-256 of
//   "qx-rollout-v1" NUL, u32 length + seed, u32 length + peer address text (no port),
//   u32 procIdCount, u32 processorCount, u32 physicalMemoryMB   (integers little-endian)
// taken as a big-endian integer h, scaled to floor(h × 10000 / 2^64). The language, the measured
// clock, the operating-system version and the profile's public address are left out: they can
// differ from one run of the same machine to the next.
uint32_t RolloutBucket(const std::string& seed, const std::string& peer_address,
                       const MachineProfile& profile);

// Whether a machine in `bucket` is offered the release.
bool InsideRollout(const Rollout& rollout, uint32_t bucket);

// "0" to "100" with up to two decimals ("12.5", "0.25") into hundredths of a percent.
bool ParseRolloutPercent(const std::string& text, uint32_t* basis_points);

// "20%", "0.25%", "100%".
std::string RolloutPercentText(uint32_t basis_points);

}  // namespace qx::server
