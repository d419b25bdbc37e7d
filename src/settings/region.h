// The two regions the object storage keeps the releases in: the mainland one is asked first by
// Chinese installations, the Hong Kong one by every other language; each is the other's fallback.
#pragma once

namespace qx {

enum class Region { kChina, kHongKong };

inline Region OtherRegion(Region region) {
  return region == Region::kChina ? Region::kHongKong : Region::kChina;
}

// "cn" or "hk", as update.log names a region.
inline const char* RegionName(Region region) { return region == Region::kChina ? "cn" : "hk"; }

}  // namespace qx
