// A version of the host application, as the settings record keeps it and as the update server
// offers it; shown as "%d.%02d.%04d" and compared as one number.
#pragma once

#include <cstdint>

namespace qx {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

inline bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

}  // namespace qx
