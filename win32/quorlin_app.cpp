#include "win32/quorlin_app.h"

#include <commctrl.h>

#include "image/record_table.h"
#include "win32/quorlin_dlg.h"

namespace velmar::win32 {

int CQuorlinApp::InitInstance() {
  // The address field and the progress bar are common controls: their classes exist only
  // once registered.
  const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX),
                                     ICC_INTERNET_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&classes);
  // The program keeps no settings: no registry key is ever opened.
  {
    CQuorlinDlg dialog(ReleaseTable());
    dialog.DoModal(nullptr);
  }  // the window, its engine and its worker are gone before the program ends
  return 0;
}

}  // namespace velmar::win32
