#pragma once
// The About box: two lines of text and OK, centred over the window that owns it. OK and
// Escape close it; it has no handlers of its own.
#include <windows.h>

namespace velmar::win32 {

class CAboutDlg {
 public:
  // Runs the box modally; the dialog result (IDOK or IDCANCEL), or -1 if it could not be made.
  INT_PTR DoModal(HWND owner);

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace velmar::win32
