// Applying a delta file to the old executable. The delta's three streams are decoded a block at
// a time, the old executable is read through a window at the offsets the control stream names,
// and the new executable is handed out in pieces as it is produced, hashed on the way: memory
// stays at a few MiB whatever the sizes. Every number the delta holds is checked before it is
// used: it never reads outside the old executable or its own streams, never writes past the new
// size it states, and its result counts only when its SHA-256 is the one the header carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delta/format.h"
#include "platform/cancel.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/status.h"

namespace qx {

// Bytes that can be read at any offset: the delta and the old executable.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `count` bytes at `offset`; false on a read error or past the end.
  virtual bool ReadAt(uint64_t offset, uint8_t* out, size_t count) = 0;
};

class MemoryBytes : public ByteSource {
 public:
  MemoryBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool ReadAt(uint64_t offset, uint8_t* out, size_t count) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// A file, read through the file service at offsets.
class FileBytes : public ByteSource {
 public:
  // False when the file cannot be opened or its size read.
  bool Open(platform::FileSystem& fs, const std::string& path);
  uint64_t size() const override { return size_; }
  bool ReadAt(uint64_t offset, uint8_t* out, size_t count) override;

 private:
  std::unique_ptr<platform::ReadableFile> file_;
  uint64_t size_ = 0;
};

// Opens the delta and the old executable to be applied; kIoError when either cannot be read.
platform::Status OpenDeltaFiles(platform::FileSystem& fs, const std::string& deltaPath,
                                const std::string& oldPath, FileBytes* delta, FileBytes* old);

// Reads and checks the header of `delta`, and that the file is exactly as long as it says:
// kCorruption for a file that is not a delta or whose header or size is impossible, kIoError when
// it cannot be read.
platform::Status ReadDeltaHeader(ByteSource& delta, DeltaHeader* header);

// Receives the new executable in order, in pieces of up to 1 MiB; false stops the application.
using DeltaSink = std::function<bool(const uint8_t* data, size_t size)>;

// Applies `delta` to `old` and hands the new executable to `sink`. With `oldDigest` the old
// executable must be the one the delta was made from (the caller hashed it); its size is always
// checked. Ok only when every stream ended with the new executable and its SHA-256 is the
// header's; on any other result the bytes given to `sink` must be thrown away:
//   kInvalidArgument  the delta was made from another old executable (size or digest): sound in
//                     itself, it does not fit `old`
//   kCutShort         a stream's stored bytes end inside one of its blocks
//   kCorruption       a bad header, a block that does not decode, a malformed or impossible
//                     control entry, or a result whose SHA-256 is not the header's
//   kIoError          the delta or the old executable cannot be read, or `sink` refused a piece
//   kCancelled        `cancel` fired (honoured between pieces)
// The message says which, in the words update.log shows. `*header` receives the header when it
// was read.
platform::Status ApplyDelta(ByteSource& delta, ByteSource& old, const platform::Sha256Digest* oldDigest,
                            const DeltaSink& sink, const platform::CancelSignal* cancel = nullptr,
                            DeltaHeader* header = nullptr);

}  // namespace qx
