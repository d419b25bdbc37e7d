/*
 * Paints both images in flat colours once, so drawing a frame only has to copy them.
 */
#include "ui/progress_model.h"

#include "ui/progress_frame.h"

namespace qx {

ProgressModel::ProgressModel() : panel(kPanelWidth, kPanelHeight), track(kTrackWidth, kTrackHeight) {
  panel.FillRect(0, 0, kPanelWidth, kPanelHeight, kPanelColor);
  track.FillRect(0, 0, kTrackWidth, kTrackHeight, kTrackColor);
}

}  // namespace qx
