#include <windows.h>

#include "platform/terminal.h"

namespace qx::platform {

// A console window answers GetConsoleMode; a file or a pipe does not.
bool IsTerminal(StandardStream stream) {
  HANDLE handle = GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace qx::platform
