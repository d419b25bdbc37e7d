// The file service over the Win32 file calls. Names are UTF-8 and go to the W functions.
#include <windows.h>

#include "platform/fs.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

Status ErrorStatus(const std::string& what, DWORD error) {
  std::string message = what + ": " + ErrorText(error);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Status::NotFound(message);
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return Status::AlreadyExists(message);
  return Status::IoError(message);
}

bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A file continued across runs must be a plain file with this one name: a link, or a second
// name of a file elsewhere, would send the writes there.
Status CheckOwnPlainFile(const std::string& path, HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return ErrorStatus(path, GetLastError());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return Status::IoError(path + ": not a plain file");
  }
  if (info.nNumberOfLinks > 1) return Status::IoError(path + ": has other names (hard links)");
  return Status::Ok();
}

class Win32WritableFile : public WritableFile {
 public:
  Win32WritableFile(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}
  ~Win32WritableFile() override { Close(); }

  Status Append(const void* data, size_t size) override {
    if (file_ == INVALID_HANDLE_VALUE) return Status::IoError(path_ + ": closed");
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!::WriteFile(file_, bytes, chunk, &written, nullptr)) return ErrorStatus(path_, GetLastError());
      if (written == 0) return Status::IoError(path_ + ": nothing written");
      bytes += written;
      size -= written;
    }
    return Status::Ok();
  }

  Status Sync() override {
    if (file_ == INVALID_HANDLE_VALUE) return Status::IoError(path_ + ": closed");
    return FlushFileBuffers(file_) ? Status::Ok() : ErrorStatus(path_, GetLastError());
  }

  Status Close() override {
    if (file_ == INVALID_HANDLE_VALUE) return Status::Ok();
    const BOOL closed = CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return closed ? Status::Ok() : ErrorStatus(path_, GetLastError());
  }

 private:
  std::string path_;
  HANDLE file_;
};

// Every read names its offset, so the sequential reads (at the file's own position, kept here)
// and the reads at an offset never depend on the handle's file pointer.
class Win32ReadableFile : public ReadableFile {
 public:
  Win32ReadableFile(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}
  ~Win32ReadableFile() override { CloseHandle(file_); }

  Status Read(void* data, size_t size, size_t* got) override {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD read = 0;
    Status status = ReadChunk(position_, data, chunk, &read);
    if (!status.ok()) return status;
    position_ += read;
    *got = read;
    return Status::Ok();
  }

  Status ReadAt(uint64_t offset, void* data, size_t size, size_t* got) override {
    *got = 0;
    while (*got < size) {
      const size_t left = size - *got;
      const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD read = 0;
      Status status = ReadChunk(offset + *got, static_cast<uint8_t*>(data) + *got, chunk, &read);
      if (!status.ok()) return status;
      if (read == 0) break;
      *got += read;
    }
    return Status::Ok();
  }

 private:
  // Reads up to `size` bytes at `offset`; *read is 0 at the end of the file.
  Status ReadChunk(uint64_t offset, void* data, DWORD size, DWORD* read) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    *read = 0;
    if (::ReadFile(file_, data, size, read, &where)) return Status::Ok();
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      *read = 0;
      return Status::Ok();
    }
    return ErrorStatus(path_, error);
  }

  std::string path_;
  HANDLE file_;
  uint64_t position_ = 0;
};

// Only a plain file on disk is read: a folder, a device or a pipe under the name is refused
// (the handle is closed).
Status CheckPlainFileForReading(const std::string& path, HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return Status::IoError(path + ": refused, a device or a pipe and not a plain file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return ErrorStatus(path, error);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    CloseHandle(handle);
    return Status::IoError(path + ": refused, a folder and not a plain file");
  }
  return Status::Ok();
}

class Win32FileSystem : public FileSystem {
 public:
  bool FileExists(const std::string& path) override {
    return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
    contents->clear();
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ErrorStatus(path, GetLastError());
    Status plain = CheckPlainFileForReading(path, file);
    if (!plain.ok()) return plain;
    uint8_t buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return ErrorStatus(path, error);
      }
      if (got == 0) break;
      contents->insert(contents->end(), buffer, buffer + got);
    }
    CloseHandle(file);
    return Status::Ok();
  }

  Status NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* file) override {
    HANDLE handle = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ErrorStatus(path, GetLastError());
    Status plain = CheckPlainFileForReading(path, handle);
    if (!plain.ok()) return plain;
    *file = std::make_unique<Win32ReadableFile>(path, handle);
    return Status::Ok();
  }

  Status NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    // CREATE_NEW refuses any existing name, a link or junction included.
    HANDLE handle =
        CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ErrorStatus(path, GetLastError());
    *file = std::make_unique<Win32WritableFile>(path, handle);
    return Status::Ok();
  }

  // No one else may write while it is open, so one move to the end puts every write there.
  Status NewAppendableFile(const std::string& path, std::unique_ptr<WritableFile>* file,
                           uint64_t* size) override {
    HANDLE handle =
        CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ErrorStatus(path, GetLastError());
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return Status::IoError(path + ": refused, a device or a pipe and not a plain file");
    }
    Status own = CheckOwnPlainFile(path, handle);
    if (!own.ok()) {
      CloseHandle(handle);
      return own;
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle, &length) || !SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_END)) {
      const DWORD error = GetLastError();
      CloseHandle(handle);
      return ErrorStatus(path, error);
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    *file = std::make_unique<Win32WritableFile>(path, handle);
    return Status::Ok();
  }

  // The attributes hold the length, so the file is not opened (nor its sharing disturbed).
  Status GetFileSize(const std::string& path, uint64_t* size) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
      return ErrorStatus(path, GetLastError());
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Status::IoError(path + ": is a folder");
    *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return Status::Ok();
  }

  Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    names->clear();
    std::wstring pattern = Utf8ToWide(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A folder that holds nothing at all (a drive's root can) has no first entry.
      const DWORD attributes = GetFileAttributesW(folder.empty() ? L"." : Utf8ToWide(folder).c_str());
      const bool empty_folder = error == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
                                (attributes & FILE_ATTRIBUTE_DIRECTORY);
      return empty_folder ? Status::Ok() : ErrorStatus(folder.empty() ? "." : folder, error);
    }
    for (;;) {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names->push_back(WideToUtf8(name));
      if (!FindNextFileW(search, &entry)) break;
    }
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? Status::Ok() : ErrorStatus(folder, error);
  }

  // Replaces `to` in one step. ReplaceFileW keeps the replaced file's ACL, owner and
  // attributes; where it cannot be used (no file there yet, a link there, a volume that does not
  // support it) the move replaces the name itself, returning only once the move is on disk.
  Status RenameFile(const std::string& from, const std::string& to) override {
    const std::wstring source = Utf8ToWide(from), target = Utf8ToWide(to);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool plain_target = attributes != INVALID_FILE_ATTRIBUTES && !IsReparsePoint(attributes) &&
                              (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (plain_target && ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                     nullptr, nullptr)) {
      return Status::Ok();
    }
    if (plain_target && GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return ErrorStatus(from, GetLastError());
    }
    const BOOL moved =
        MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    return moved ? Status::Ok() : ErrorStatus(from, GetLastError());
  }

  // CreateHardLinkW never replaces an existing name. A link or a folder at `from` is refused, so
  // the second name is always of the plain file itself; FAT volumes and network shares that keep
  // one name per file answer Unsupported.
  Status LinkFile(const std::string& from, const std::string& to) override {
    const std::wstring source = Utf8ToWide(from), target = Utf8ToWide(to);
    const DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ErrorStatus(from, GetLastError());
    if (IsReparsePoint(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status::Unsupported(from + ": not a plain file");
    }
    if (CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) return Status::Ok();
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_NOT_SAME_DEVICE ||
        error == ERROR_TOO_MANY_LINKS) {
      return Status::Unsupported(to + ": " + ErrorText(error));
    }
    return ErrorStatus(to, error);
  }

  Status RemoveFile(const std::string& path) override {
    return DeleteFileW(Utf8ToWide(path).c_str()) ? Status::Ok() : ErrorStatus(path, GetLastError());
  }

  // Windows keeps no executable bit: whether a file runs depends on its name. Both files must
  // exist, as on POSIX.
  Status CopyFileMode(const std::string& from, const std::string& to) override {
    if (GetFileAttributesW(Utf8ToWide(from).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return ErrorStatus(from, GetLastError());
    }
    if (GetFileAttributesW(Utf8ToWide(to).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return ErrorStatus(to, GetLastError());
    }
    return Status::Ok();
  }

  // A read-only file is left alone even where the process could clear the attribute.
  Status CheckReadWrite(const std::string& path) override {
    const std::wstring name = Utf8ToWide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ErrorStatus(path, GetLastError());
    if (attributes & FILE_ATTRIBUTE_READONLY) return Status::IoError(path + ": read-only");
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ErrorStatus(path, GetLastError());
    Status plain = CheckPlainFileForReading(path, handle);
    if (!plain.ok()) return plain;
    CloseHandle(handle);
    return Status::Ok();
  }

  // RenameFile moves with MOVEFILE_WRITE_THROUGH, which already makes the rename durable.
  Status SyncParentDirectory(const std::string&) override { return Status::Ok(); }
};

}  // namespace

FileSystem* DefaultFileSystem() {
  static Win32FileSystem file_system;
  return &file_system;
}

bool RenameReplacesRunningPrograms() { return false; }

}  // namespace qx::platform
