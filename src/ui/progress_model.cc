#include "ui/progress_model.h"

#include "ui/progress_frame.h"

namespace qx {

ProgressModel::ProgressModel()
    : panel(kPanelWidth, kPanelHeight), track(kTrackWidth, kTrackHeight) {
  panel.FillRect(0, 0, kPanelWidth, kPanelHeight, kPanelColor);
  track.FillRect(0, 0, kTrackWidth, kTrackHeight, kTrackColor);
}

ProgressModel& TheProgressModel() {
  // Reached from the session's receiver thread too; never destroyed, so no thread can see it
  // go away while the process ends.
  static ProgressModel* model = new ProgressModel();
  return *model;
}

}  // namespace qx
