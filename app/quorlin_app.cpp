#include "app/quorlin_app.h"

#include "app/quorlin_dlg.h"
#include "image/record_table.h"

namespace velmar {

// No application name is given: the platform names the application after the executable,
// which is also the default title of its message boxes and, on X11, the window's WM class
// that the .desktop entry's StartupWMClass names.
CQuorlinApp::CQuorlinApp(int& argc, char** argv) : QApplication(argc, argv) {
  setDesktopFileName(QString::fromLatin1(kDesktopFileName));
}

int CQuorlinApp::InitInstance() {
  // The settings root is named as the original names it; nothing is ever stored under it.
  setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  setWindowIcon(CQuorlinDlg::AppIcon());
  {
    CQuorlinDlg dialog(ReleaseTable());
    dialog.exec();
  }  // the window, its engine and its worker are gone before the program ends
  return 0;
}

}  // namespace velmar
