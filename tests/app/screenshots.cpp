// Writes pictures of the main window at start-up and of the About box:
//   velmar_gui_screenshots OUTPUT_DIR   ->   OUTPUT_DIR/main.png, OUTPUT_DIR/about.png
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdio>

#include "app/about_dlg.h"
#include "app/quorlin_dlg.h"

namespace {

// Shows a window, lets pending events run so that it is laid out, and saves what grab() renders,
// in the format Qt takes from the file name's suffix.
bool Save(QWidget& window, const QDir& dir, const char* name) {
  window.show();
  QApplication::processEvents();
  const QPixmap picture = window.grab();
  const QString path = dir.filePath(QString::fromLatin1(name));
  if (picture.isNull() || !picture.save(path)) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s (%dx%d)\n", qPrintable(path), picture.width(), picture.height());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this comes first; a value
  // already set wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // QApplication has removed Qt's own options, such as -platform, from argc by now.
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmar_gui_screenshots OUTPUT_DIR\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.mkpath(QStringLiteral("."))) return 1;

  velmar::CQuorlinDlg main{velmar::RecordTable{}};
  // Destroyed before the window it points to.
  velmar::CAboutDlg about(&main);
  // If main.png fails, about.png is not tried.
  const bool saved = Save(main, dir, "main.png") && Save(about, dir, "about.png");
  return saved ? 0 : 1;
}
