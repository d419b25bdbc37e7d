// The single-instance lock as a named mutex per installation folder, machine-wide. The name comes from a hash
// of the folder's normalised full path, so every spelling of the same folder meets the same
// mutex; the OS drops it with the last handle, also when the process dies. The handle is not
// inheritable, so started programs do not keep it.
#include <windows.h>

#include <cwctype>

#include "platform/crypto.h"
#include "platform/instance_lock.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

class MutexLock : public InstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexLock() override { CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

// The full path with backslashes, no trailing separator, in lower case; empty when the folder
// does not exist.
std::wstring NormalisedFolder(const std::string& folder) {
  const std::wstring given = Utf8ToWide(folder);
  if (given.empty()) return std::wstring();
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::wstring();
  full.resize(length);
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::wstring();
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

// `scope` is L"Global\\" (every session of the machine) or L"Local\\" (this session).
std::wstring MutexName(const std::wstring& scope, const std::wstring& folder) {
  std::vector<uint8_t> bytes;
  bytes.reserve(folder.size() * 2);
  for (wchar_t c : folder) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  const Sha256Digest digest = Sha256(bytes.data(), bytes.size());
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring name = scope + L"QuarrytoneUpdate-";
  for (size_t i = 0; i < 16; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return name;
}

}  // namespace

// The lock lives in the machine-wide namespace, so that two users of one shared installation
// (fast user switching, a terminal server) never both swap the executable. An object of another
// user under that name refuses access: the folder is held. Where creating a global object is
// refused for other reasons, the session's own namespace still keeps two runs of one user apart.
std::unique_ptr<InstanceLock> TryLockFolder(const std::string& folder) {
  const std::wstring normalised = NormalisedFolder(folder);
  if (normalised.empty()) return nullptr;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, MutexName(L"Global\\", normalised).c_str());
  if (mutex == nullptr) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return nullptr;
    mutex = CreateMutexW(nullptr, FALSE, MutexName(L"Local\\", normalised).c_str());
  }
  if (mutex == nullptr) return nullptr;  // e.g. the name is taken by another kind of object
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return nullptr;
  }
  return std::make_unique<MutexLock>(mutex);
}

}  // namespace qx::platform
