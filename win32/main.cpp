/*
 * Runs the application object inside GuardMain, whose result becomes the exit code.
 */
#include <windows.h>

#include "link/main_guard.h"
#include "win32/quorlin_app.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return velmar::GuardMain("Tarven_Velmar_2_0_1", [] {
    velmar::win32::CQuorlinApp app;
    return app.InitInstance();
  });
}
