// File service. Everything above the platform layer reads and writes files through this
// interface, so tests can make any step fail or stop (see tests/support/fault_fs.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qx::platform {

// A file being written from its start. Nothing is guaranteed on disk before Sync() succeeds.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(const void* data, size_t size) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// A file being read from its start.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `size` bytes into `data`; *got is 0 only at the end of the file.
  virtual Status Read(void* data, size_t size, size_t* got) = 0;
  // Reads up to `size` bytes at `offset`, leaving the position of Read alone; *got is less than
  // `size` only at the end of the file. Unsupported where the service cannot seek.
  virtual Status ReadAt(uint64_t offset, void* data, size_t size, size_t* got);
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual bool FileExists(const std::string& path) = 0;
  // Every open for reading (and CheckReadWrite, NewAppendableFile) takes only a plain file: a
  // FIFO, a device or a folder under the name is refused at once, never waited on.
  // Reads the whole file; NotFound when it does not exist.
  virtual Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) = 0;
  // Opens a file to be read piece by piece; NotFound when it does not exist. The default reads
  // the whole file with ReadFile, which suits services that hold their files in memory.
  virtual Status NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* file);
  // Creates `path` for writing. Whatever already has the name (a file, a folder, a link, even a
  // dangling one) makes it fail with AlreadyExists: a planted link is never followed.
  virtual Status NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) = 0;
  // Like NewWritableFile, but only the owner may read or write the new file (0600 on POSIX;
  // Windows gives it the folder's ACL). The default creates it with NewWritableFile.
  virtual Status NewPrivateWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file);
  // Opens `path` to write at its end, creating it when missing; `*size` receives its length.
  // Only a plain file of its own is continued: a link, or a file with a second name (a hard
  // link to a file elsewhere), is refused.
  virtual Status NewAppendableFile(const std::string& path, std::unique_ptr<WritableFile>* file,
                                   uint64_t* size);
  // The length of a file; NotFound when it does not exist.
  virtual Status GetFileSize(const std::string& path, uint64_t* size);
  // The names of the entries of `folder` (empty: the working directory), without "." and "..".
  virtual Status ListFolder(const std::string& folder, std::vector<std::string>* names);
  // Moves `from` to `to`, replacing `to` in one step when it exists. A link at `to` is replaced,
  // never followed.
  virtual Status RenameFile(const std::string& from, const std::string& to) = 0;
  // Gives the plain file `from` a second name `to` in the same folder (a hard link), so that the
  // bytes stay under `to` when `from` is later replaced by a rename. Whatever already has the
  // name `to` makes it fail with AlreadyExists (nothing there is followed); Unsupported where
  // the file system or the service keeps one name per file, or `from` is not a plain file.
  virtual Status LinkFile(const std::string& from, const std::string& to);
  // Removes a file; NotFound when there is none.
  virtual Status RemoveFile(const std::string& path) = 0;
  // Gives `to` the permission bits of `from` and, where the process may, its owner and group
  // (POSIX; on Windows the replacing rename keeps the replaced file's ACL and attributes).
  virtual Status CopyFileMode(const std::string& from, const std::string& to) = 0;
  // Makes a new executable runnable by everyone, writable by its owner (0755 on POSIX).
  virtual Status SetExecutableMode(const std::string& path);
  // Ok when `path` can be opened for reading and writing and is not marked read-only (a file
  // without any write permission, or with the read-only attribute, even for an administrator).
  virtual Status CheckReadWrite(const std::string& path);
  // Makes completed renames in the folder of `path` durable.
  virtual Status SyncParentDirectory(const std::string& path) = 0;
};

// The real file system of the machine.
FileSystem* DefaultFileSystem();

// Whether a rename may put another file under the name of a running program: POSIX renames the
// name and leaves the running image alone; Windows refuses while the image is mapped (and refuses
// to remove any name of it).
bool RenameReplacesRunningPrograms();

// Reads the whole file when it holds at most `limit` bytes, reading no more than `limit` + 1 of
// it: TooLarge otherwise (`contents` then empty), NotFound when it does not exist.
Status ReadFileUpTo(FileSystem& fs, const std::string& path, size_t limit, std::vector<uint8_t>* contents);

// Replaces `path` with `data` so that a reader, or a crash at any point, sees either the old
// or the new content: write to a new temporary file beside it (CreateTemporaryFile), give it
// the mode and owner of the file it replaces, flush, rename over `path`.
// On failure the temporary file is removed and `path` is untouched.
Status WriteFileAtomically(FileSystem& fs, const std::string& path, const void* data, size_t size);

// Like WriteFileAtomically, but the new file is private to its owner whatever `path` was
// (NewPrivateWritableFile): for copies of files that may hold secrets.
Status WritePrivateFileAtomically(FileSystem& fs, const std::string& path, const void* data, size_t size);

// Replaces `to` with a copy of `from` in the same way, reading `from` piece by piece so that a
// large file is never held in memory. NotFound when `from` does not exist; `to` is then untouched.
Status CopyFileAtomically(FileSystem& fs, const std::string& from, const std::string& to);

// Copies `from` into a new temporary file beside `path` (CreateTemporaryFile), with the mode of
// `from`, flushed and closed; the caller renames it. `*temporary` receives its name; on failure
// nothing is left.
Status CopyToTemporaryFile(FileSystem& fs, const std::string& from, const std::string& path,
                           std::string* temporary);

// Creates a new file beside `path` under a name no one has used, "<path>.qx-<8 hex>.tmp",
// exclusively (NewWritableFile), so that nothing planted under a predictable name is written
// through. `*temporary` receives its name.
Status CreateTemporaryFile(FileSystem& fs, const std::string& path, std::unique_ptr<WritableFile>* file,
                           std::string* temporary);

// True for a name that CreateTemporaryFile gives (without the folder).
bool IsTemporaryFileName(const std::string& name);

// Removes what CreateTemporaryFile left in `folder` (a run that was stopped) and gives the
// number of files removed. Call it only while holding the installation's lock.
int RemoveTemporaryLeftovers(FileSystem& fs, const std::string& folder);

}  // namespace qx::platform
