// 32-bit top-down DIB sections: the pixel surfaces of the window and of the text renderer.
#pragma once

#include <windows.h>

namespace qx::platform {

// A `width` × `height` bitmap of 0x00RRGGBB words, row after row from the top (the canvas's
// order), for `dc`; `*bits` receives its pixels. Null when GDI refuses.
inline HBITMAP CreateTopDownDib(HDC dc, int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(dc, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

}  // namespace qx::platform
