// Text conversions for the Windows services: the program's file names and messages are UTF-8,
// its window texts GBK (code page 936); Windows takes UTF-16.
#pragma once

#include <windows.h>

#include <string>

namespace qx::platform {

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
inline std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  return wide;
}

inline std::string WideToUtf8(const wchar_t* text, int length) {
  if (length <= 0) return std::string();
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string utf8(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

inline std::string WideToUtf8(const std::wstring& text) {
  return WideToUtf8(text.data(), static_cast<int>(text.size()));
}

// Decodes the zero-terminated GBK `text` into `out` (replacing its contents; no allocation once
// `out` has the room). Bytes that are not valid GBK become U+FFFD, one per byte; with
// `controlsAsSpaces`, control characters become spaces.
inline void GbkToWide(const char* text, std::wstring* out, bool controlsAsSpaces) {
  out->clear();
  if (text == nullptr) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes != 0) {
    wchar_t character = 0xFFFD;
    size_t used = 1;
    if (bytes[0] < 0x80) {
      character = bytes[0];
    } else if (bytes[0] >= 0x81 && bytes[0] <= 0xFE && bytes[1] >= 0x40 && bytes[1] <= 0xFE &&
               bytes[1] != 0x7F) {
      wchar_t pair = 0;
      if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes), 2, &pair, 1) ==
          1) {
        character = pair;
        used = 2;
      }
    }
    if (controlsAsSpaces && (character < 0x20 || character == 0x7F)) character = L' ';
    out->push_back(character);
    bytes += used;
  }
}

// The Windows error `code` as text for diagnostics.
inline std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = "error " + std::to_string(code);
  if (length > 0 && buffer != nullptr) {
    DWORD end = length;
    while (end > 0 && (buffer[end - 1] == L'\r' || buffer[end - 1] == L'\n' || buffer[end - 1] == L' '))
      --end;
    text += " (" + WideToUtf8(buffer, static_cast<int>(end)) + ")";
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

}  // namespace qx::platform
