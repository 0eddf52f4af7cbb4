#pragma once
// The application: starts the common controls, runs the main window modally and ends when
// the window's modal run ends.
#include <windows.h>

namespace velmar::win32 {

class CQuorlinApp {
 public:
  // Runs the main window to its end; the program's exit code.
  int InitInstance();
};

}  // namespace velmar::win32
