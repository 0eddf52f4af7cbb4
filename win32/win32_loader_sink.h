#pragma once
// Brings the engine's notifications from its worker thread to the window: each one is posted
// to the dialog as a window message, handled in order on the UI thread, and the worker never
// waits for it. A reply copy travels as a heap block that the message owns.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/loader_sink.h"

namespace velmar::win32 {

// wParam: the command code; lParam: the reply copy, a block that TakeReply hands over.
inline constexpr UINT WM_LOADER_REPLY = WM_USER + 1;
// wParam: the command code whose tries ran out.
inline constexpr UINT WM_LOADER_NOREPLY = WM_USER + 2;

class CWin32LoaderSink final : public ILoaderSink {
 public:
  using ReplyCopy = std::vector<uint8_t>;

  // Starts posting to the window; before this, and after Detach, notifications are dropped.
  void Attach(HWND window);
  // Stops posting. Messages posted before are still in the queue: the window drains them.
  void Detach();

  void PostReply(uint8_t code, std::vector<uint8_t> replyCopy) override;
  void PostNoReply(uint8_t code) override;

  // The handler of WM_LOADER_REPLY takes the block from its lParam and frees it by dropping it.
  static std::unique_ptr<ReplyCopy> TakeReply(LPARAM lParam);
  // Reply blocks allocated and not yet freed, in the whole program.
  static int RepliesInFlight() { return inFlight_.load(); }

 private:
  std::mutex lock_;  // Detach waits out a post that has read the window
  HWND window_ = nullptr;
  static std::atomic<int> inFlight_;
};

}  // namespace velmar::win32
