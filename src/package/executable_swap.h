// Putting a complete new executable in place of the host executable, keeping the old one as
// "prev": the step that every installation (from a package or from a delta) ends with.
#pragma once

#include <string>

#include "platform/fs.h"

namespace qx {

enum class SwapOutcome {
  kSwapped,                 // the new executable is in place, the old one is "prev"
  kSwappedWithoutPrevious,  // the new executable is in place; "prev" still holds an older release
  kFailed,                  // nothing changed; the temporary file is removed
};

// Moves the flushed new executable at `temporary` (beside the host executable in `folder`) into
// place: the new file takes the host's file mode, the old executable is copied to a temporary
// "prev", the new one is renamed over the host executable and the copy renamed to "prev", so
// the host executable exists at every moment and a failed swap leaves both as they were.
SwapOutcome SwapInNewExecutable(platform::FileSystem& fs, const std::string& folder,
                                const std::string& temporary);

}  // namespace qx
