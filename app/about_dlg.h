#pragma once
// The About box: two lines of text and OK. OK and Escape close it.
#include <QDialog>

namespace velmar {

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace velmar
