// The window that stands in when there is no display or no window can be created: nothing is
// shown and the close control never fires, but frames keep their pace, so the updater does
// its work the same way.
#pragma once

#include "platform/env.h"
#include "platform/window.h"

namespace qx {

// Paces on `env`'s clock, which must outlive it.
class HeadlessWindow final : public platform::Window {
 public:
  explicit HeadlessWindow(platform::Env& env) : env_(env) {}
  void PumpMessages() override {}
  bool IsRunning() override { return true; }
  bool KeyPending() override { return false; }
  void ReadKey() override {}
  bool MousePending() override { return false; }
  void ReadMouse() override {}
  void Present(const uint32_t*, int, int) override {}
  void WaitUntil(int64_t deadline) override;
  void SetTitle(const char*) override {}
  void MoveOuterTo(int, int) override {}
  void BringToForeground() override {}
  void Show() override {}
  void Hide() override {}
  uintptr_t NativeHandle() const override { return 0; }

 private:
  platform::Env& env_;
};

}  // namespace qx
