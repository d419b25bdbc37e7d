// qxpack release: one command per release. From the new executable, its version, the signing key
// and the folder of earlier releases it derives every object key, packs, signs, makes and signs
// the deltas from the last releases (and, when given, signs a new updater to ship beside the
// package), checks each object as the updater will, and lays the objects out as the buckets hold
// them (OUT/BUCKET/KEY, a folder qxstore serves and qxpack upload sends), with the manifest for
// qxserver and a summary. The same input gives the same bytes.
#pragma once

#include <string>
#include <vector>

namespace qx::tools {

struct ReleaseOptions {
  std::string executable;  // the new host executable
  std::string updater;     // the updater to ship with it, as it is; "" for none
  std::string version;     // "2.6.0"
  std::string signingKey;  // the private key (PEM)
  std::string releases;    // RELEASES/VERSION/<executable>, one folder per shipped release
  std::string output;      // OUT/BUCKET/KEY, OUT/manifest.txt, OUT/summary.txt
  std::vector<std::string> buckets;
  unsigned deltas = 3;   // deltas from this many of the latest earlier releases
  bool best = true;      // the parse of fewest bits
  unsigned threads = 0;  // 0: every core
  double rolloutPercent = 100;
  bool showProgress = false;
};

// Exit code: 0 done, 1 failed (the reason on standard error), 2 a wrong argument.
int RunRelease(const ReleaseOptions& options);

}  // namespace qx::tools
