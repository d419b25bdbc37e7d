// Conversion of the program's 8-bit texts (ASCII, or GBK for Chinese: code page 936) into
// Unicode for the Linux window and text services.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace qx::platform {

class GbkDecoder {
 public:
  GbkDecoder();
  ~GbkDecoder();
  GbkDecoder(const GbkDecoder&) = delete;
  GbkDecoder& operator=(const GbkDecoder&) = delete;

  // Decodes the zero-terminated `text` piece by piece into `out` (at most `capacity` code
  // points a piece). Bytes that are not valid GBK come out as U+FFFD, one per byte. Returns
  // the number of code points written, 0 at the end of the text; `*text` moves on. Allocates
  // nothing.
  size_t Next(const char** text, char32_t* out, size_t capacity);

  // The whole text as UTF-8 (for titles and font names).
  std::string ToUtf8(const char* text);

 private:
  iconv_t toUnicode_;
};

}  // namespace qx::platform
