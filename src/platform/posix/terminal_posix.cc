/*
 * Asks isatty about standard output, or standard error for another stream.
 */
#include <unistd.h>

#include "platform/terminal.h"

namespace qx::platform {

bool IsTerminal(StandardStream stream) {
  return ::isatty(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace qx::platform
