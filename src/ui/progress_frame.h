// What one frame of the progress window shows and how the percentage moves: layout, colours,
// texts and the rules, kept apart from any window so they can be drawn and checked anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/text.h"
#include "state/run_state.h"
#include "ui/canvas.h"

namespace qx {

struct ProgressModel;

constexpr int kWindowWidth = 500;
constexpr int kWindowHeight = 200;
constexpr int kPanelWidth = 500;
constexpr int kPanelHeight = 200;
constexpr int kTrackWidth = 400;
constexpr int kTrackHeight = 30;
constexpr int kTrackLeft = 30;
constexpr int kTrackTop = 120;
constexpr int kStatusLeft = 30;
constexpr int kStatusTop = 45;
constexpr int kStatusEmHeight = 16;
constexpr int kPercentLeft = 445;
constexpr int kPercentTop = 125;
constexpr int kPercentEmHeight = 13;
constexpr int kBarPixelsPerPercent = 4;
constexpr int kFramesPerSecond = 30;

constexpr Color kSurfaceBackground = 0xEBEBEC;
constexpr Color kPanelColor = 0x151515;
constexpr Color kTrackColor = 0x272727;
constexpr Color kTextColor = 0xFCFCFC;
constexpr Color kBarColor = 0x00A800;

constexpr const char* kWindowTitle = "Quarrytone Update...";
// "微软雅黑" in GBK.
constexpr const char* kFaceName = "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA";

// The first status message for the settings' language: Chinese (GBK) for 2052, else English.
const char* FirstStatusMessage(int32_t language);

// The percentage after one more frame, from the current one and the run state. While updating
// (kDue): 98 × received / expected size, never lower than now and at most 98, or +1 up to 98
// when no usable size was announced (0, negative, NaN, infinite). Once the installation has
// ended (kEnded): +1 up to 99, and 100 as soon as the received bytes equal the expected size
// exactly. Unchanged otherwise.
int32_t NextPercent(int32_t percent, UpdateStage stage, float receivedBytes, float expectedPackageSize);

constexpr size_t kPercentTextSize = 16;
// Writes `percent` as "%d%%" (57 reads 57%).
void FormatPercentText(int32_t percent, char (&text)[kPercentTextSize]);

// Where the window's outer top-left corner goes: centred on a screen of `screenWidth` ×
// `screenHeight`, halves truncated.
struct ScreenPoint {
  int x;
  int y;
};
ScreenPoint WindowOrigin(int screenWidth, int screenHeight);

// Draws a whole frame on `surface` (500 × 200): background, panel, track, the status message,
// the percentage and the bar of `percent`. Without a text renderer the texts are left out.
void DrawProgressFrame(Canvas& surface, const ProgressModel& model, int32_t percent, const char* statusLine,
                       const char* percentText, platform::TextRenderer* text);

}  // namespace qx
