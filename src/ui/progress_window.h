// The progress window: opened on the main thread, its frame loop is the program's main loop.
#pragma once

#include <cstdint>

namespace qx {

// Creates the window (or, without a display, the headless loop) and writes the first status
// message for `language`.
void OpenProgressWindow(int32_t language);

// Runs frames at 30 per second until WindowState becomes -1 or the window is closed.
void RunProgressLoop();

void HideProgressWindow();

}  // namespace qx
