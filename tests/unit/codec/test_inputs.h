// Inputs shared by the codec tests: deterministic generators and a real executable.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qx::testing {

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline std::vector<uint8_t> Repeat(const std::vector<uint8_t>& unit, size_t times) {
  std::vector<uint8_t> out;
  for (size_t t = 0; t < times; ++t) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Random bytes drawn from the first `alphabet` values: small alphabets give many matches.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % static_cast<uint32_t>(alphabet));
  return out;
}

// Runs of random length and value, mixed with short random stretches.
inline std::vector<uint8_t> RunsAndNoise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const size_t run = rng() % 40 + 1;
    const auto value = static_cast<uint8_t>(rng() % 4);
    for (size_t k = 0; k < run && out.size() < size; ++k) out.push_back(value);
    const size_t noise = rng() % 6;
    for (size_t k = 0; k < noise && out.size() < size; ++k) out.push_back(static_cast<uint8_t>(rng()));
  }
  return out;
}

// Words in random order, as in a text file.
inline std::vector<uint8_t> Text(size_t size, uint32_t seed = 7) {
  static const char* const kWords[] = {"the",  "updater", "checks",  "server", "for",         "a",
                                       "new",  "version", "of",      "host",   "application", "and,",
                                       "when", "package", "decodes", "its",    "blocks",      "starts.\n"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    text += ' ';
  }
  return std::vector<uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

// A real executable: one of the programs built beside the tests.
inline std::vector<uint8_t> SomeExecutable() {
  for (const char* name : {"/qx_codec_test", "/qx_codec_test.exe"}) {
    std::ifstream file(std::string(QX_BIN_DIR) + name, std::ios::binary);
    if (file) return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
  }
  return {};
}

}  // namespace qx::testing
