// Writes a frame (0xRRGGBB pixels) as a PNG file, so a person can look at what a test saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::testing {

bool WritePng(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height);

}  // namespace qx::testing
