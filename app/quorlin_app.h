#pragma once
// The application: starts the GUI platform, runs the main window modally and ends when the
// window's modal run ends.
#include <QApplication>

namespace velmar {

class CQuorlinApp : public QApplication {
  Q_OBJECT

 public:
  // The name of the installed .desktop entry, so that a desktop matches the window to it.
  static constexpr char kDesktopFileName[] = "tarven-velmar";

  CQuorlinApp(int& argc, char** argv);

  // Runs the main window to its end; the program's exit code.
  int InitInstance();
};

}  // namespace velmar
