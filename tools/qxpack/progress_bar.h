// A one-line progress bar on standard error, drawn only when it is a terminal.
#pragma once

#include <cstddef>
#include <string>

namespace qx::tools {

class ProgressBar {
 public:
  // `label` is shown before the bar; nothing is drawn when `enabled` is false.
  ProgressBar(std::string label, bool enabled);
  ~ProgressBar();

  void Update(size_t done, size_t total);
  // Ends the line of the bar (the destructor does it too).
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int shownPercent_ = -1;
};

}  // namespace qx::tools
