#include "app/qt_link_reporter.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace velmar {

void CQtLinkReporter::ShowError(std::string_view text, std::string_view title) {
  // The platform's default title is the application's name, which is the executable's.
  const QString caption =
      title.empty() ? QApplication::applicationName()
                    : QString::fromLatin1(title.data(), static_cast<qsizetype>(title.size()));
  QMessageBox box(QMessageBox::Critical, caption,
                  QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace velmar
