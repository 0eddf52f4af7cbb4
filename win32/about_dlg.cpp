/*
 * Builds the box's template in memory, runs it as a modal dialog and handles its messages in a
 * procedure that keeps no state. At WM_INITDIALOG the labels are fitted first, then the box is
 * moved over its owner.
 */
#include "win32/about_dlg.h"

#include "res/dialog_templates.h"
#include "win32/dialog_template.h"
#include "win32/label_fit.h"

namespace velmar::win32 {
namespace {

// In screen coordinates: an owner 400 wide at left 100 and a box 200 wide give x = 100 + (400 -
// 200) / 2 = 200.
void CentreOver(HWND window, HWND owner) {
  RECT box{};
  RECT under{};
  if (owner == nullptr || !GetWindowRect(window, &box) || !GetWindowRect(owner, &under)) return;
  const int width = box.right - box.left;
  const int height = box.bottom - box.top;
  const int x = under.left + ((under.right - under.left) - width) / 2;
  const int y = under.top + ((under.bottom - under.top) - height) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

INT_PTR CAboutDlg::DoModal(HWND owner) {
  const CDialogTemplate dialogTemplate(AboutDialogTemplate());
  return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate.Get(), owner,
                                 &CAboutDlg::DialogProc, 0);
}

INT_PTR CALLBACK CAboutDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      FitLabelsToText(window);
      CentreOver(window, GetWindow(window, GW_OWNER));
      return TRUE;
    case WM_COMMAND:
      // The dialog manager sends IDCANCEL for Escape, so no Cancel button is needed.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(window, LOWORD(wParam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace velmar::win32
