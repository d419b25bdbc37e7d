/*
 * Supplies the fallback behaviour of the file service and the helpers that replace files so that
 * readers see the old contents or the new, not a half-written mix. A replacement is written to a
 * uniquely named temporary file beside its target, synced, closed and then renamed over it; a
 * failure along the way removes the temporary. The names follow one fixed pattern, which lets a
 * later cleanup recognise files left by an interrupted run. The helpers reach storage only through
 * the FileSystem they are given.
 */
#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace qx::platform {
namespace {

// Serves reads from a copy of the whole file taken at opening, so later changes on disk are not
// seen.
class MemoryReadableFile : public ReadableFile {
 public:
  explicit MemoryReadableFile(std::vector<uint8_t> contents) : contents_(std::move(contents)) {}
  Status Read(void* data, size_t size, size_t* got) override {
    *got = std::min(size, contents_.size() - offset_);
    // The offset never passes the size, so the subtraction above cannot wrap. The zero check
    // avoids memcpy with the null pointer an empty vector may return.
    if (*got > 0) std::memcpy(data, contents_.data() + offset_, *got);
    offset_ += *got;
    return Status::Ok();
  }
  Status ReadAt(uint64_t offset, void* data, size_t size, size_t* got) override {
    // Clamped in 64 bits before narrowing, so an offset beyond the end reads zero bytes. The
    // sequential position is not moved.
    const size_t start = static_cast<size_t>(std::min<uint64_t>(offset, contents_.size()));
    *got = std::min(size, contents_.size() - start);
    if (*got > 0) std::memcpy(data, contents_.data() + start, *got);
    return Status::Ok();
  }

 private:
  std::vector<uint8_t> contents_;
  size_t offset_ = 0;
};

// Flushes and closes a completed temporary file and renames it over `path`; on any failure the
// temporary file is removed and `path` is untouched.
Status FinishAtomicWrite(FileSystem& fs, std::unique_ptr<WritableFile> file, Status status,
                         const std::string& temporary, const std::string& path) {
  // Syncing comes before the rename; otherwise a crash could leave the final name on a file whose
  // data never reached the disk. The file is closed even after an error, and the first error is
  // the one reported.
  if (status.ok()) status = file->Sync();
  Status closed = file->Close();
  if (status.ok()) status = closed;
  if (status.ok()) status = fs.RenameFile(temporary, path);
  if (!status.ok()) {
    fs.RemoveFile(temporary);
    return status;
  }
  // The result is ignored because the rename has already put the new contents in place.
  fs.SyncParentDirectory(path);
  return Status::Ok();
}

// Copies the rest of `source` to the end of `target`.
Status CopyContents(ReadableFile& source, WritableFile& target) {
  constexpr size_t kPieceSize = 1 << 20;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kPieceSize]);
  for (;;) {
    size_t got = 0;
    Status status = source.Read(piece.get(), kPieceSize, &got);
    if (!status.ok()) return status;
    // A successful read of zero bytes marks the end; shorter reads than requested are simply
    // appended and the loop goes on.
    if (got == 0) return Status::Ok();
    status = target.Append(piece.get(), got);
    if (!status.ok()) return status;
  }
}

}  // namespace

Status ReadableFile::ReadAt(uint64_t, void*, size_t, size_t*) {
  return Status::Unsupported("this file cannot be read at an offset");
}

// Fallback for a service that offers only whole-file reads; memory use grows with the file. On
// failure the caller's pointer is left as it was.
Status FileSystem::NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* file) {
  std::vector<uint8_t> contents;
  Status status = ReadFile(path, &contents);
  if (status.ok()) *file = std::make_unique<MemoryReadableFile>(std::move(contents));
  return status;
}

Status FileSystem::NewAppendableFile(const std::string& path, std::unique_ptr<WritableFile>*, uint64_t*) {
  return Status::Unsupported(path + ": appending is not supported here");
}

// Reads the entire file just to count its bytes, so it costs as much as ReadFile.
Status FileSystem::GetFileSize(const std::string& path, uint64_t* size) {
  std::vector<uint8_t> contents;
  Status status = ReadFile(path, &contents);
  if (status.ok()) *size = contents.size();
  return status;
}

Status FileSystem::ListFolder(const std::string& folder, std::vector<std::string>*) {
  return Status::Unsupported(folder + ": listing is not supported here");
}

Status FileSystem::LinkFile(const std::string& from, const std::string&) {
  return Status::Unsupported(from + ": this file service keeps one name per file");
}

Status FileSystem::SetExecutableMode(const std::string&) { return Status::Ok(); }

Status FileSystem::NewPrivateWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) {
  return NewWritableFile(path, file);
}

// This fallback tests existence only and opens nothing.
Status FileSystem::CheckReadWrite(const std::string& path) {
  return FileExists(path) ? Status::Ok() : Status::NotFound(path + ": no such file");
}

namespace {

constexpr char kTemporaryMark[] = ".qx-";
constexpr char kTemporarySuffix[] = ".tmp";
// Must match the width printed by TemporaryTag, since IsTemporaryFileName computes positions from
// it.
constexpr size_t kTemporaryTagLength = 8;
constexpr int kTemporaryNameAttempts = 16;

// Eight hex digits that differ from call to call and from process to process. Uniqueness is a
// convenience (exclusive creation is what keeps planted names harmless), so time, a counter and
// a stack address mixed together are enough.
std::string TemporaryTag() {
  static std::atomic<uint64_t> counter{0};
  int local = 0;
  uint64_t x = static_cast<uint64_t>(MonotonicNanos()) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^
               reinterpret_cast<uintptr_t>(&local);
  // These steps spread the differences in the inputs over the whole word, because only its low 32
  // bits end up in the tag.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  char tag[kTemporaryTagLength + 1];
  std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(x));
  return tag;
}

// A new file that takes the place of `path`: created exclusively, with the mode and owner of the
// file it replaces when there is one.
Status CreateReplacementFile(FileSystem& fs, const std::string& path, std::unique_ptr<WritableFile>* file,
                             std::string* temporary) {
  Status status = CreateTemporaryFile(fs, path, file, temporary);
  // Returns here both on failure and when there is no old file whose mode could be copied.
  if (!status.ok() || !fs.FileExists(path)) return status;
  // Done before the caller writes any data, so the contents never sit under a different mode than
  // the file being replaced.
  status = fs.CopyFileMode(path, *temporary);
  if (!status.ok()) {
    (*file)->Close();
    file->reset();
    fs.RemoveFile(*temporary);
  }
  return status;
}

}  // namespace

Status CreateTemporaryFile(FileSystem& fs, const std::string& path, std::unique_ptr<WritableFile>* file,
                           std::string* temporary) {
  Status status;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    *temporary = path + kTemporaryMark + TemporaryTag() + kTemporarySuffix;
    // Relies on creation failing with AlreadyExists for a taken name. Only that error earns
    // another tag; after 16 collisions it is returned to the caller.
    status = fs.NewWritableFile(*temporary, file);
    if (!status.IsAlreadyExists()) return status;
  }
  return status;
}

bool IsTemporaryFileName(const std::string& name) {
  const size_t mark = sizeof kTemporaryMark - 1, tag = kTemporaryTagLength,
               suffix = sizeof kTemporarySuffix - 1;
  if (name.size() <= mark + tag + suffix) return false;
  // For a.qx-0123abcd.tmp, 17 characters long, the mark starts at 17 - 4 - 8 - 4 = 1. The length
  // check above demands at least one character before it.
  const size_t at = name.size() - suffix - tag - mark;
  if (name.compare(at, mark, kTemporaryMark) != 0) return false;
  if (name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0) return false;
  for (size_t i = at + mark; i < at + mark + tag; ++i) {
    // Upper-case digits are refused because the tag is printed in lower case. The casts matter:
    // these functions are undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
        std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// The folder must end with a separator, as names are appended directly. Files are matched by name
// alone, so run this while no write is in progress there. Failed removals are skipped and not
// counted.
int RemoveTemporaryLeftovers(FileSystem& fs, const std::string& folder) {
  std::vector<std::string> names;
  if (!fs.ListFolder(folder, &names).ok()) return 0;
  int removed = 0;
  for (const std::string& name : names) {
    if (IsTemporaryFileName(name) && fs.RemoveFile(folder + name).ok()) ++removed;
  }
  return removed;
}

Status ReadFileUpTo(FileSystem& fs, const std::string& path, size_t limit, std::vector<uint8_t>* contents) {
  contents->clear();
  std::unique_ptr<ReadableFile> file;
  Status opened = fs.NewReadableFile(path, &file);
  if (!opened.ok()) return opened;
  uint8_t buffer[65536];
  for (;;) {
    size_t got = 0;
    // Asks for one byte past the limit to tell a full file from an oversized one: with limit 10, a
    // 10-byte file next reads zero bytes and succeeds, while an 11th byte fails. The limit must be
    // below the largest size_t, or the sum wraps.
    const size_t room = limit + 1 - contents->size();
    Status read = file->Read(buffer, std::min(sizeof buffer, room), &got);
    if (!read.ok()) {
      contents->clear();
      return read;
    }
    if (got == 0) return Status::Ok();
    contents->insert(contents->end(), buffer, buffer + got);
    if (contents->size() > limit) {
      contents->clear();
      return Status::Failure(Status::Code::kTooLarge,
                             path + ": larger than " + std::to_string(limit) + " bytes, not read");
    }
  }
}

Status WriteFileAtomically(FileSystem& fs, const std::string& path, const void* data, size_t size) {
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  Status status = CreateReplacementFile(fs, path, &file, &temporary);
  if (!status.ok()) return status;
  status = file->Append(data, size);
  // A failed Append is passed on rather than returned, so that the file is still closed and the
  // temporary removed.
  return FinishAtomicWrite(fs, std::move(file), status, temporary, path);
}

// Has its own creation loop because it needs the private kind of file, and it does not copy the
// mode of the file it replaces.
Status WritePrivateFileAtomically(FileSystem& fs, const std::string& path, const void* data, size_t size) {
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  Status status;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = path + kTemporaryMark + TemporaryTag() + kTemporarySuffix;
    status = fs.NewPrivateWritableFile(temporary, &file);
    if (!status.IsAlreadyExists()) break;
  }
  if (!status.ok()) return status;
  status = file->Append(data, size);
  return FinishAtomicWrite(fs, std::move(file), status, temporary, path);
}

// Stops short of the rename: on success the temporary belongs to the caller, who must move it into
// place or remove it. The source is opened first, so a missing one creates nothing.
Status CopyToTemporaryFile(FileSystem& fs, const std::string& from, const std::string& path,
                           std::string* temporary) {
  std::unique_ptr<ReadableFile> source;
  Status status = fs.NewReadableFile(from, &source);
  if (!status.ok()) return status;
  std::unique_ptr<WritableFile> file;
  status = CreateTemporaryFile(fs, path, &file, temporary);
  if (!status.ok()) return status;
  status = CopyContents(*source, *file);
  if (status.ok()) status = file->Sync();
  Status closed = file->Close();
  if (status.ok()) status = closed;
  // The mode comes from the source, not from a file already at the target path.
  if (status.ok()) status = fs.CopyFileMode(from, *temporary);
  if (!status.ok()) fs.RemoveFile(*temporary);
  return status;
}

Status CopyFileAtomically(FileSystem& fs, const std::string& from, const std::string& to) {
  std::unique_ptr<ReadableFile> source;
  Status status = fs.NewReadableFile(from, &source);
  if (!status.ok()) return status;
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  // Unlike CopyToTemporaryFile, this keeps the mode of an existing target; the source's mode is
  // not carried over.
  status = CreateReplacementFile(fs, to, &file, &temporary);
  if (!status.ok()) return status;
  status = CopyContents(*source, *file);
  return FinishAtomicWrite(fs, std::move(file), status, temporary, to);
}

}  // namespace qx::platform
