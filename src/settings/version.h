// A version of the host application, as the settings record keeps it and as the update server
// offers it; shown as "%d.%02d.%04d", named "M.m.b" in keys and file names, and compared as one
// number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qx {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

inline bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

// "2.6.0": the version as object keys, package file names and update.log name it.
inline std::string VersionText(const Version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build);
}

// "2.06.0000": the version as the window shows it (each part read as a signed 32-bit number).
inline std::string DisplayedVersion(const Version& version) {
  char text[40];
  std::snprintf(text, sizeof text, "%d.%02d.%04d", static_cast<int32_t>(version.major),
                static_cast<int32_t>(version.minor), static_cast<int32_t>(version.build));
  return text;
}

}  // namespace qx
