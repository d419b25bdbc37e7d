#include "ui/progress_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "settings/settings_record.h"
#include "state/run_state.h"
#include "ui/progress_model.h"

namespace qx {

const char* FirstStatusMessage(int32_t language) {
  // "正在连接更新服务器……" in GBK.
  return language == kLanguageChinese
             ? "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD"
             : "Connecting the update server...";
}

int32_t NextPercent(int32_t percent, UpdateStage stage, float receivedBytes, float expectedPackageSize) {
  switch (stage) {
    case UpdateStage::kDue: {
      // With a usable announced size the bar follows the bytes, never backwards (a download
      // that starts over keeps the bar where it was); without one it climbs a point a frame.
      if (!(expectedPackageSize > 0) || std::isinf(expectedPackageSize))
        return percent < 98 ? percent + 1 : percent;
      const double share =
          receivedBytes > 0 ? std::min(1.0, static_cast<double>(receivedBytes) / expectedPackageSize) : 0;
      return std::max(percent, std::min<int32_t>(98, static_cast<int32_t>(98 * share)));
    }
    case UpdateStage::kEnded:
      if (percent < 99) ++percent;
      // Exact equality on purpose: the worker copies one value into the other when it is done.
      // A NaN equals nothing, so it never completes the bar.
      if (receivedBytes == expectedPackageSize) percent = 100;
      return percent;
    default:
      return percent;
  }
}

void FormatPercentText(int32_t percent, char (&text)[kPercentTextSize]) {
  std::snprintf(text, sizeof text, "%d%%", static_cast<int>(percent));
}

ScreenPoint WindowOrigin(int screenWidth, int screenHeight) {
  return {screenWidth / 2 - kWindowWidth / 2, screenHeight / 2 - kWindowHeight / 2};
}

void DrawProgressFrame(Canvas& surface, const ProgressModel& model, int32_t percent, const char* statusLine,
                       const char* percentText, platform::TextRenderer* text) {
  surface.Clear(kSurfaceBackground);
  surface.PutImage(0, 0, model.panel);
  surface.PutImage(kTrackLeft, kTrackTop, model.track);
  if (text != nullptr) {
    CanvasGlyphPainter painter(surface, kTextColor);
    text->SelectFont(kFaceName, kStatusEmHeight);
    text->DrawText(kStatusLeft, kStatusTop, statusLine, painter);
    text->SelectFont(kFaceName, kPercentEmHeight);
    text->DrawText(kPercentLeft, kPercentTop, percentText, painter);
  }
  if (percent != 0) {
    const int right = kTrackLeft + kBarPixelsPerPercent * percent;
    for (int y = kTrackTop; y < kTrackTop + kTrackHeight; ++y)
      surface.DrawLine(kTrackLeft, y, right, y, kBarColor);
  }
}

}  // namespace qx
