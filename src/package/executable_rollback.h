// Taking a release back: "prev" is put in place of the host executable, and the executable it
// replaces is kept aside under a name of its own until the next successful update.
#pragma once

#include <string>

#include "platform/fs.h"
#include "platform/status.h"

namespace qx {

constexpr const char* kCrashedExecutableName = "Quarrytone.exe.crashed";

// Copies the host executable aside as kCrashedExecutableName (whole, by a flushed temporary
// renamed over any older one), then a flushed copy of "prev" with the host's file mode is
// renamed over the host executable. The host executable is whole at every moment: the one that
// was there, or the previous one; "prev" stays. Fails without a "prev", and then changes nothing.
platform::Status SwapBackPrevious(platform::FileSystem& fs, const std::string& folder);

// After a successful update the executable kept aside by a rollback is of no more use.
void RemoveCrashedExecutable(platform::FileSystem& fs, const std::string& folder);

}  // namespace qx
