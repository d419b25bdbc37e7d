#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/coding.h"
#include "platform/posix/gbk_text.h"

namespace qx::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// glibc's CP936 is GBK with the euro sign at 0x80, as Windows has it. Its UTF-32LE output is
// read byte by byte, so the host's byte order does not matter.
GbkDecoder::GbkDecoder() : toUnicode_(iconv_open("UTF-32LE", "CP936")) {}

GbkDecoder::~GbkDecoder() {
  if (toUnicode_ != reinterpret_cast<iconv_t>(-1)) iconv_close(toUnicode_);
}

size_t GbkDecoder::Next(const char** text, char32_t* out, size_t capacity) {
  const char* in = *text;
  size_t inLeft = std::strlen(in);
  size_t count = 0;
  if (toUnicode_ == reinterpret_cast<iconv_t>(-1)) {
    // No converter: ASCII passes, every other byte is unknown.
    for (; count < capacity && inLeft > 0; ++count, ++in, --inLeft) {
      const unsigned char byte = static_cast<unsigned char>(*in);
      out[count] = byte < 0x80 ? byte : kReplacement;
    }
    *text = in;
    return count;
  }
  iconv(toUnicode_, nullptr, nullptr, nullptr, nullptr);
  unsigned char buffer[4 * 64];
  while (count < capacity && inLeft > 0) {
    const size_t room = capacity - count < 64 ? capacity - count : 64;
    char* target = reinterpret_cast<char*>(buffer);
    size_t targetLeft = room * 4;
    char* source = const_cast<char*>(in);
    const size_t result = iconv(toUnicode_, &source, &inLeft, &target, &targetLeft);
    const int error = errno;
    in = source;
    const size_t produced = (room * 4 - targetLeft) / 4;
    for (size_t i = 0; i < produced; ++i) out[count++] = static_cast<char32_t>(DecodeFixed32(buffer + 4 * i));
    if (result != static_cast<size_t>(-1)) break;
    if (error == EILSEQ || error == EINVAL) {
      // An invalid byte, or a lead byte cut off by the end of the text: skip one byte.
      if (count < capacity) {
        out[count++] = kReplacement;
        ++in;
        --inLeft;
      }
      iconv(toUnicode_, nullptr, nullptr, nullptr, nullptr);
    } else if (error != E2BIG) {
      break;
    }
  }
  *text = in;
  return count;
}

std::string GbkDecoder::ToUtf8(const char* text) {
  std::string utf8;
  char32_t piece[64];
  while (size_t count = Next(&text, piece, 64)) {
    for (size_t i = 0; i < count; ++i) AppendUtf8(piece[i], &utf8);
  }
  return utf8;
}

}  // namespace qx::platform
