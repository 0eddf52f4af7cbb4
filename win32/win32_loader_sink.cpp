/*
 * Hands replies from a posting thread to a window's message queue, with one lock over the window
 * handle and the posts. A reply's block belongs to the sender until the post succeeds, then to the
 * message until TakeReply claims it.
 */
#include "win32/win32_loader_sink.h"

#include <utility>

namespace velmar::win32 {

std::atomic<int> CWin32LoaderSink::inFlight_{0};

void CWin32LoaderSink::Attach(HWND window) {
  std::scoped_lock lock(lock_);
  window_ = window;
}

void CWin32LoaderSink::Detach() {
  std::scoped_lock lock(lock_);
  window_ = nullptr;
}

void CWin32LoaderSink::PostReply(uint8_t code, std::vector<uint8_t> replyCopy) {
  std::scoped_lock lock(lock_);
  if (window_ == nullptr) return;
  auto block = std::make_unique<ReplyCopy>(std::move(replyCopy));
  // Counted before the post, because the window may run TakeReply before PostMessageW returns and
  // would take the count to -1.
  ++inFlight_;
  if (PostMessageW(window_, WM_LOADER_REPLY, code, reinterpret_cast<LPARAM>(block.get()))) {
    block.release();  // the message owns it now
  } else {
    --inFlight_;  // the window is gone or its queue is full: the block dies here
  }
}

void CWin32LoaderSink::PostNoReply(uint8_t code) {
  std::scoped_lock lock(lock_);
  if (window_ != nullptr) PostMessageW(window_, WM_LOADER_NOREPLY, code, 0);
}

std::unique_ptr<CWin32LoaderSink::ReplyCopy> CWin32LoaderSink::TakeReply(LPARAM lParam) {
  auto* block = reinterpret_cast<ReplyCopy*>(lParam);
  if (block != nullptr) --inFlight_;
  return std::unique_ptr<ReplyCopy>(block);
}

}  // namespace velmar::win32
