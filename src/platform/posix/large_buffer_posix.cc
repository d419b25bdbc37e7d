#include <sys/mman.h>

#include <cstdlib>

#include "platform/large_buffer.h"

namespace qx::platform {
namespace {

constexpr size_t kHugePageSize = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t size) {
  // Aligned to the huge page, and only the whole huge pages advised: the tail stays in small
  // pages, so the buffer holds no more resident memory than it uses.
  const size_t rounded = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  void* memory = std::aligned_alloc(kHugePageSize, rounded);
  if (memory == nullptr) return;
  const size_t whole = size / kHugePageSize * kHugePageSize;
  // Only a hint: without transparent huge pages the buffer works in small pages.
  if (whole > 0) madvise(memory, whole, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(memory);
}

LargeBuffer::~LargeBuffer() { std::free(data_); }

}  // namespace qx::platform
