#include "app/about_dlg.h"

#include <QPushButton>

#include "app/dialog_layout.h"
#include "app/task_bar.h"

namespace velmar {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  // A parented dialog opens centred over its parent; it asks to stay off the task bar too.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  const CDialogLayout layout(CDialogLayout::DialogFont());
  const auto controls = layout.Build(AboutDialogTemplate(), *this);
  auto* ok = static_cast<QPushButton*>(controls.at(1));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  KeepOffTaskBar(*this);
}

}  // namespace velmar
