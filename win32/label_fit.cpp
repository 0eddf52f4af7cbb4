/*
 * Walks a dialog's direct children, picks the left-aligned static labels and measures their text
 * in the control's own font. Labels are never narrowed or moved. The controls must already exist
 * with their fonts set, as they do at WM_INITDIALOG.
 */
#include "win32/label_fit.h"

#include <algorithm>
#include <string>

#include "win32/code_page.h"

namespace velmar::win32 {
namespace {

bool IsLabel(HWND control) {
  wchar_t className[16] = {};
  GetClassNameW(control, className, 16);
  const LONG type = GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK;
  // SS_LEFT is zero, so the type bits alone could match another class; the class name settles it.
  return _wcsicmp(className, L"Static") == 0 && type == SS_LEFT;
}

// The width of the label's text on one line, in its own font.
int TextWidth(HWND label) {
  const std::wstring text = WindowText(label);
  HDC dc = GetDC(label);
  const HGDIOBJ old =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
  RECT needed{};
  UINT format = DT_CALCRECT | DT_SINGLELINE | DT_LEFT;
  if (GetWindowLongW(label, GWL_STYLE) & SS_NOPREFIX) format |= DT_NOPREFIX;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed, format);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  return needed.right - needed.left;
}

}  // namespace

void FitLabelsToText(HWND dialog) {
  RECT client{};
  GetClientRect(dialog, &client);
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsLabel(child)) continue;
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
    const int width = rect.right - rect.left;
    // A label at x 100 in a client area 300 wide whose text needs 250 gets 200.
    const int needed = std::min(TextWidth(child), static_cast<int>(client.right - rect.left));
    if (needed > width) {
      SetWindowPos(child, nullptr, 0, 0, needed, rect.bottom - rect.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
}

}  // namespace velmar::win32
