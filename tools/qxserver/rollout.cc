#include "rollout.h"

#include <vector>

#include "platform/coding.h"
#include "platform/crypto.h"
#include "platform/decimal.h"

namespace qx::server {
namespace {

void AppendText(std::vector<uint8_t>* bytes, const std::string& text) {
  // The length keeps neighbouring texts apart: "ab" then "c" hashes differently from "a" then
  // "bc".
  PutFixed32(bytes, static_cast<uint32_t>(text.size()));
  bytes->insert(bytes->end(), text.begin(), text.end());
}

}  // namespace

uint32_t RolloutBucket(const std::string& seed, const std::string& peer_address,
                       const MachineProfile& profile) {
  static const char kDomain[] = "qx-rollout-v1";
  std::vector<uint8_t> bytes(kDomain, kDomain + sizeof kDomain);  // with its NUL
  AppendText(&bytes, seed);
  AppendText(&bytes, peer_address);
  PutFixed32(&bytes, profile.procIdCount);
  PutFixed32(&bytes, profile.processorCount);
  PutFixed32(&bytes, profile.physicalMemoryMB);
  const platform::Sha256Digest digest = platform::Sha256(bytes.data(), bytes.size());
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
  // floor(h × 10000 / 2^64) in 64-bit steps: the high half's product is exact, the low half
  // contributes only its carry.
  const uint64_t high = (h >> 32) * kRolloutBuckets;
  const uint64_t low = ((h & 0xFFFFFFFFu) * kRolloutBuckets) >> 32;
  return static_cast<uint32_t>((high + low) >> 32);
}

bool InsideRollout(const Rollout& rollout, uint32_t bucket) {
  // The comparison is strict: 0 admits no bucket and 10000 admits all of them.
  return !rollout.paused && bucket < rollout.basisPoints;
}

bool ParseRolloutPercent(const std::string& text, uint32_t* basis_points) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 3 || fraction.size() > 2) return false;
  if (dot != std::string::npos && fraction.empty()) return false;
  uint32_t value = 0;
  if (!platform::ParseDecimal(whole, &value)) return false;
  value *= 100;
  uint32_t scale = 10;
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
    value += scale * static_cast<uint32_t>(c - '0');
    scale /= 10;
  }
  if (value > kRolloutBuckets) return false;
  *basis_points = value;
  return true;
}

std::string RolloutPercentText(uint32_t basis_points) {
  std::string text = std::to_string(basis_points / 100);
  const uint32_t hundredths = basis_points % 100;
  if (hundredths != 0) {
    text += '.';
    text += static_cast<char>('0' + hundredths / 10);
    // A trailing zero is left off: 1250 becomes "12.5%", while 5 becomes "0.05%".
    if (hundredths % 10) text += static_cast<char>('0' + hundredths % 10);
  }
  return text + "%";
}

}  // namespace qx::server
