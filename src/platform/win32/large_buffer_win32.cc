#include <windows.h>

#include "platform/large_buffer.h"

namespace qx::platform {

// Large pages need a privilege an updater does not hold: committed memory in normal pages.
LargeBuffer::LargeBuffer(size_t size) {
  void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (memory == nullptr) return;
  data_ = static_cast<uint8_t*>(memory);
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace qx::platform
