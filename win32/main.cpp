#include <windows.h>

#include "win32/quorlin_app.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  velmar::win32::CQuorlinApp app;
  return app.InitInstance();
}
