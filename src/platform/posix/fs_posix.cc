#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"

namespace qx::platform {
namespace {

// Takes the error as a value, so a caller can save errno before clean-up calls overwrite it.
// Missing and existing files get their own codes; the other errors share IoError.
Status ErrnoStatus(const std::string& what, int error) {
  std::string message = what + ": " + std::strerror(error);
  if (error == ENOENT) return Status::NotFound(message);
  if (error == EEXIST) return Status::AlreadyExists(message);
  return Status::IoError(message);
}

// What a name that is not a plain file is, for the refusal's message.
const char* KindOfFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// A file continued across runs must be a plain file with this one name: a link, or a second
// name of a file elsewhere, would send the writes there.
Status CheckOwnPlainFile(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    return Status::IoError(path + ": refused, " + KindOfFile(info.st_mode) + " and not a plain file");
  }
  if (info.st_nlink > 1) return Status::IoError(path + ": has other names (hard links)");
  return Status::Ok();
}

// Opens `path` for reading only when it is a plain file. O_NONBLOCK keeps the open itself from
// waiting for a writer when a FIFO has been planted under the name; the descriptor is made
// blocking again for the plain file it turned out to be.
Status OpenPlainFileForReading(const std::string& path, int* fd_out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoStatus(path, errno);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return ErrnoStatus(path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Status::IoError(path + ": refused, " + KindOfFile(info.st_mode) + " and not a plain file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return ErrnoStatus(path, error);
  }
  *fd_out = fd;
  return Status::Ok();
}

// A large file written from its start has its pages sent to the disk in pieces of this size as
// they are written, so the disk works while the writer goes on and the final Sync finds little
// left to do.
constexpr uint64_t kWritebackPiece = uint64_t{8} << 20;

class PosixWritableFile : public WritableFile {
 public:
  // `size`: the bytes the file already holds (one opened to append).
  PosixWritableFile(std::string path, int fd, uint64_t size = 0)
      : path_(std::move(path)), fd_(fd), appended_(size), writebackFrom_(size) {}
  ~PosixWritableFile() override { Close(); }

  Status Append(const void* data, size_t size) override {
    if (fd_ < 0) return Status::IoError(path_ + ": closed");
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t written = ::write(fd_, bytes, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(path_, errno);
      }
      bytes += written;
      size -= static_cast<size_t>(written);
      appended_ += static_cast<uint64_t>(written);
    }
    StartWriteback();
    return Status::Ok();
  }

  Status Sync() override {
    if (fd_ < 0) return Status::IoError(path_ + ": closed");
    return ::fsync(fd_) == 0 ? Status::Ok() : ErrnoStatus(path_, errno);
  }

  Status Close() override {
    if (fd_ < 0) return Status::Ok();
    int result = ::close(fd_);
    // Cleared even when close fails, as the number may already name another file; a second Close,
    // or the destructor, then does nothing.
    fd_ = -1;
    return result == 0 ? Status::Ok() : ErrnoStatus(path_, errno);
  }

 private:
  // Asks the kernel to begin writing the last whole piece out, without waiting for it: only a
  // hint (nothing is promised before Sync), so a refusal changes nothing.
  void StartWriteback() {
#if defined(__linux__)
    if (appended_ - writebackFrom_ < kWritebackPiece) return;
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(appended_ - writebackFrom_),
                      SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = appended_;
#endif
  }

  std::string path_;
  int fd_;
  // The file's length as written through this object, and where the writeback not yet asked for
  // begins.
  uint64_t appended_;
  uint64_t writebackFrom_;
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  // One read from the current position. It may give fewer bytes than asked before the end of the
  // file; 0 bytes for a nonzero `size` means the end.
  Status Read(void* data, size_t size, size_t* got) override {
    for (;;) {
      ssize_t result = ::read(fd_, data, size);
      if (result >= 0) {
        *got = static_cast<size_t>(result);
        return Status::Ok();
      }
      if (errno != EINTR) return ErrnoStatus(path_, errno);
    }
  }

  Status ReadAt(uint64_t offset, void* data, size_t size, size_t* got) override {
    *got = 0;
    while (*got < size) {
      const ssize_t result =
          ::pread(fd_, static_cast<uint8_t*>(data) + *got, size - *got, static_cast<off_t>(offset + *got));
      if (result < 0 && errno == EINTR) continue;
      if (result < 0) return ErrnoStatus(path_, errno);
      if (result == 0) break;
      *got += static_cast<size_t>(result);
    }
    return Status::Ok();
  }

 private:
  std::string path_;
  int fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  // access follows links, so a dangling link counts as missing although its name is taken. A path
  // that cannot be reached gives false as well.
  bool FileExists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
    contents->clear();
    int fd = -1;
    Status opened = OpenPlainFileForReading(path, &fd);
    if (!opened.ok()) return opened;
    uint8_t buffer[65536];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd);
        return ErrnoStatus(path, error);
      }
      if (got == 0) break;
      contents->insert(contents->end(), buffer, buffer + got);
    }
    ::close(fd);
    return Status::Ok();
  }

  Status NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* file) override {
    int fd = -1;
    Status opened = OpenPlainFileForReading(path, &fd);
    if (!opened.ok()) return opened;
    *file = std::make_unique<PosixReadableFile>(path, fd);
    return Status::Ok();
  }

  Status NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    // O_EXCL refuses any existing name, a link included, dangling or not.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoStatus(path, errno);
    *file = std::make_unique<PosixWritableFile>(path, fd);
    return Status::Ok();
  }

  Status NewPrivateWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoStatus(path, errno);
    // The umask may only take bits away; a mode wider than 0600 is never left.
    *file = std::make_unique<PosixWritableFile>(path, fd);
    return Status::Ok();
  }

  Status NewAppendableFile(const std::string& path, std::unique_ptr<WritableFile>* file,
                           uint64_t* size) override {
    // O_NONBLOCK: a FIFO under the name fails at once (no reader) or is refused below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return ErrnoStatus(path, errno == ELOOP ? EEXIST : errno);
    struct stat info;
    if (::fstat(fd, &info) != 0) {
      int error = errno;
      ::close(fd);
      return ErrnoStatus(path, error);
    }
    Status own = CheckOwnPlainFile(path, info);
    if (!own.ok()) {
      ::close(fd);
      return own;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(fd);
      return ErrnoStatus(path, error);
    }
    *size = static_cast<uint64_t>(info.st_size);
    *file = std::make_unique<PosixWritableFile>(path, fd, *size);
    return Status::Ok();
  }

  Status GetFileSize(const std::string& path, uint64_t* size) override {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return ErrnoStatus(path, errno);
    *size = static_cast<uint64_t>(info.st_size);
    return Status::Ok();
  }

  Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    names->clear();
    // An empty folder name means the current directory, which opendir would not accept as "".
    const std::string path = folder.empty() ? "." : folder;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return ErrnoStatus(path, errno);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // Subfolders and hidden names are included, in the order the system gives them, which is not
      // sorted.
      if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(dir);
    return Status::Ok();
  }

  Status RenameFile(const std::string& from, const std::string& to) override {
    // Replaces an existing `to` in one step; both names must be on the same file system.
    return ::rename(from.c_str(), to.c_str()) == 0 ? Status::Ok() : ErrnoStatus(from, errno);
  }

  // linkat without AT_SYMLINK_FOLLOW never follows a link at `from`; a link or a folder there is
  // refused before, so the second name is always of the plain file itself.
  Status LinkFile(const std::string& from, const std::string& to) override {
    struct stat info;
    if (::lstat(from.c_str(), &info) != 0) return ErrnoStatus(from, errno);
    if (!S_ISREG(info.st_mode)) return Status::Unsupported(from + ": not a plain file");
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return Status::Ok();
    const int error = errno;
    if (error == EEXIST) return ErrnoStatus(to, error);
    if (error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP) {
      return Status::Unsupported(to + ": " + std::strerror(error));
    }
    return ErrnoStatus(to, error);
  }

  Status RemoveFile(const std::string& path) override {
    // Removes the name only; a process that has the file open can go on using it.
    return ::unlink(path.c_str()) == 0 ? Status::Ok() : ErrnoStatus(path, errno);
  }

  // The owner follows only where the process may give it (an administrator's run); the mode is
  // set after it, as a change of owner may clear the set-id bits.
  Status CopyFileMode(const std::string& from, const std::string& to) override {
    struct stat info;
    // `from` is followed through links, while `to` is examined itself, since chmod below would
    // otherwise change the link's target.
    if (::stat(from.c_str(), &info) != 0) return ErrnoStatus(from, errno);
    struct stat target;
    if (::lstat(to.c_str(), &target) != 0) return ErrnoStatus(to, errno);
    if (S_ISLNK(target.st_mode)) return Status::IoError(to + ": is a link");
    // lchown is called only when user or group differs. EPERM is let through, so an ordinary
    // user's run still copies the mode.
    if ((target.st_uid != info.st_uid || target.st_gid != info.st_gid) &&
        ::lchown(to.c_str(), info.st_uid, info.st_gid) != 0 && errno != EPERM) {
      return ErrnoStatus(to, errno);
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return ::chmod(to.c_str(), info.st_mode & 07777) == 0 ? Status::Ok() : ErrnoStatus(to, errno);
  }

  Status SetExecutableMode(const std::string& path) override {
    return ::chmod(path.c_str(), 0755) == 0 ? Status::Ok() : ErrnoStatus(path, errno);
  }

  // An administrator may open any file for writing; a file that no one may write is left alone
  // all the same, as its owner meant.
  Status CheckReadWrite(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ErrnoStatus(path, errno);
    struct stat info;
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!known) return ErrnoStatus(path, errno);
    if (!S_ISREG(info.st_mode)) {
      return Status::IoError(path + ": refused, " + KindOfFile(info.st_mode) + " and not a plain file");
    }
    if ((info.st_mode & 0222) == 0) return Status::IoError(path + ": read-only");
    return Status::Ok();
  }

  Status SyncParentDirectory(const std::string& path) override {
    std::string::size_type slash = path.find_last_of('/');
    // "a/b.bin" gives "a/", "b.bin" gives "." and "/b.bin" gives "/"; keeping the slash makes the
    // root case work.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus(folder, errno);
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    return result == 0 ? Status::Ok() : ErrnoStatus(folder, error);
  }
};

}  // namespace

FileSystem* DefaultFileSystem() {
  // Shared by all callers and alive until the process exits; callers must not delete it.
  static PosixFileSystem file_system;
  return &file_system;
}

bool RenameReplacesRunningPrograms() { return true; }

}  // namespace qx::platform
