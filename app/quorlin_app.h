#pragma once
// The application: starts the GUI platform, runs the main window modally and ends when the
// window's modal run ends.
#include <QApplication>

namespace velmar {

class CQuorlinApp : public QApplication {
  Q_OBJECT

 public:
  CQuorlinApp(int& argc, char** argv);

  // Runs the main window to its end; the program's exit code.
  int InitInstance();
};

}  // namespace velmar
