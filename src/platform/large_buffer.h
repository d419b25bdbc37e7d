// Working memory of several MiB that a step fills and refills, asked of the OS in huge pages
// where it offers them, so the first touch costs a few page faults rather than one per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::platform {

class LargeBuffer {
 public:
  // `size` bytes; data() is null when the OS has no memory to give.
  explicit LargeBuffer(size_t size);
  ~LargeBuffer();

  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

}  // namespace qx::platform
