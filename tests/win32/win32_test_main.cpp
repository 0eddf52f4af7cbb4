// The window tests need the address field and the progress bar registered, as the program
// registers them at start-up.
#include <windows.h>
// Needs windows.h first.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "tests/win32/win32_test_support.h"
#include "win32/code_page.h"

namespace velmar::win32::test {

// Tests the condition before each round, so one that already holds returns true without handling
// any message. The time limit is checked only between rounds, after the queue has been emptied.
bool PumpUntil(HWND dialog, const std::function<bool()>& condition, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // IsDialogMessageW has already dispatched what it accepts, so dispatching again would handle
      // it twice. The dialog may be destroyed by a message in this very loop, hence the IsWindow
      // check each time.
      if (dialog != nullptr && IsWindow(dialog) && IsDialogMessageW(dialog, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Sleeps until a message comes or 5 ms pass, so a condition that changes without a message is
    // still noticed.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

// The condition never holds, so the pump runs until its time is up.
void PumpFor(HWND dialog, int ms) {
  PumpUntil(
      dialog, [] { return false; }, ms);
}

namespace {

// Global because a timer callback gets no pointer of the caller's; this is why only one watch can
// exist.
struct Watch {
  std::wstring caption;
  std::function<void(HWND)> act;
  std::chrono::steady_clock::time_point deadline;
  UINT_PTR timer = 0;
} watch;

BOOL CALLBACK FindByCaption(HWND window, LPARAM found) {
  if (IsWindowVisible(window) && TextOf(window) == watch.caption) {
    *reinterpret_cast<HWND*>(found) = window;
    // FALSE ends the enumeration at the first match.
    return FALSE;
  }
  return TRUE;
}

// Runs from any loop that dispatches this thread's messages, including a message box's own. It
// returns early until a window is found or the deadline passes.
void CALLBACK OnWatchTimer(HWND, UINT, UINT_PTR, DWORD) {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), &FindByCaption, reinterpret_cast<LPARAM>(&found));
  if (found == nullptr && std::chrono::steady_clock::now() < watch.deadline) return;
  // The timer is stopped and the callback moved out before the call, because act may pump messages
  // or arm a new watch.
  KillTimer(nullptr, watch.timer);
  watch.timer = 0;
  auto act = std::move(watch.act);
  act(found);
}

}  // namespace

void WhenWindowAppears(const std::wstring& caption, std::function<void(HWND)> act, int timeoutMs) {
  watch.caption = caption;
  watch.act = std::move(act);
  watch.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Without a window the system picks the timer's ID, which must be kept to stop it.
  watch.timer = SetTimer(nullptr, 0, 10, &OnWatchTimer);
}

HICON BoxIcon(HWND box) {
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    // Children that hold no icon answer null and are passed over.
    const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    if (IsWindowVisible(child) && icon != nullptr) return icon;
  }
  return nullptr;
}

void CancelWatch() {
  if (watch.timer != 0) KillTimer(nullptr, watch.timer);
  watch.timer = 0;
  // Also drops whatever the callback had captured.
  watch.act = nullptr;
}

std::wstring TextOf(HWND window) {
  return WindowText(window);
}

std::wstring TextOf(HWND dialog, int id) {
  return WindowText(GetDlgItem(dialog, id));
}

RECT RectInParent(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  // A RECT is two points, its top left and bottom right corners, converted together from screen
  // coordinates.
  MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

}  // namespace velmar::win32::test

int main(int argc, char** argv) {
  const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX),
                                     ICC_INTERNET_CLASSES | ICC_PROGRESS_CLASS};
  // Has to precede the tests, since a dialog cannot be created while the class of one of its
  // controls is unregistered.
  InitCommonControlsEx(&classes);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
