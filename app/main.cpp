#include "app/quorlin_app.h"

int main(int argc, char** argv) {
  velmar::CQuorlinApp app(argc, argv);
  return app.InitInstance();
}
