#pragma once
// Helpers for driving Win32 windows in tests: pumping the thread's messages the way a modal
// loop does, and acting on a box once the code under test has opened it (its modal loop
// blocks the test).
#include <windows.h>

#include <functional>
#include <string>

namespace velmar::win32::test {

// Runs the thread's messages, passing them through the dialog's keyboard handling, until the
// condition holds or the time is up; the condition's result.
bool PumpUntil(HWND dialog, const std::function<bool()>& condition, int timeoutMs = 5000);
// Runs the thread's messages for the given time.
void PumpFor(HWND dialog, int ms);

// Calls act with the first visible window of this thread with the given caption that comes
// up within the time, from inside whatever modal loop runs then; act gets nullptr if none
// does. One watch at a time.
void WhenWindowAppears(const std::wstring& caption, std::function<void(HWND)> act,
                       int timeoutMs = 5000);
// Ends a watch that has not acted yet, without acting.
void CancelWatch();

// The icon a message box shows; nullptr for none.
HICON BoxIcon(HWND box);
// A window's text, and a control's.
std::wstring TextOf(HWND window);
std::wstring TextOf(HWND dialog, int id);
// The window's rectangle in its parent's client coordinates.
RECT RectInParent(HWND window);

}  // namespace velmar::win32::test
