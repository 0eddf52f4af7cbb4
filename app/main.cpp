/*
 * Hands GuardMain a callback that builds the application and returns InitInstance's exit code.
 */
#include "app/quorlin_app.h"
#include "link/main_guard.h"

int main(int argc, char** argv) {
  return velmar::GuardMain("Tarven_Velmar_2_0_1", [&] {
    velmar::CQuorlinApp app(argc, argv);
    return app.InitInstance();
  });
}
