// Whether a standard stream is shown on a terminal (tools draw progress bars only there).
#pragma once

namespace qx::platform {

enum class StandardStream { kOutput, kError };

bool IsTerminal(StandardStream stream);

}  // namespace qx::platform
