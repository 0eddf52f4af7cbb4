#include "app/quorlin_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <memory>

#include "app/about_dlg.h"
#include "app/dialog_layout.h"
#include "app/ip_address_edit.h"
#include "app/task_bar.h"
#include "res/dialog_templates.h"
#include "res/resource_ids.h"
#include "workflow/log_texts.h"

// The resources live in a static library, so their registration has to be pulled in by
// name, from the global namespace.
static void InitVelmarResources() {
  Q_INIT_RESOURCE(velmar);
}

namespace velmar {
namespace {

// Log lines are single-byte text; Latin-1 is the part of code page 1252 they use.
QString FromLog(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QIcon CQuorlinDlg::AppIcon() {
  InitVelmarResources();
  QIcon icon;
  icon.addFile(QStringLiteral(":/velmar/velmar16.png"), QSize(16, 16));
  icon.addFile(QStringLiteral(":/velmar/velmar32.png"), QSize(32, 32));
  return icon;
}

CQuorlinDlg::CQuorlinDlg(RecordTable table, QWidget* parent)
    : QDialog(parent),
      icon_(AppIcon()),
      sink_(
          *this,
          [this](uint8_t code, const std::vector<uint8_t>& replyCopy) {
            OnLoaderReply(code, replyCopy);
          },
          [this](uint8_t code) { OnLoaderNoReply(code); }),
      engine_(table, SystemClock(), link_),
      workflow_(*this, engine_, sink_) {
  // A fixed-size frame with the system menu and the close box, no minimise or maximise box.
  // A top-level window, not a dialog: many task bars leave dialogs out, and this window is the
  // whole program. exec() still runs it modally.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  const CDialogLayout layout(CDialogLayout::DialogFont());
  const auto controls = layout.Build(MainDialogTemplate(), *this);
  address_ = static_cast<CIpAddressEdit*>(controls.at(IDC_IPADDRESS));
  port_ = static_cast<QLineEdit*>(controls.at(IDC_UDP_PORT));
  connect_ = static_cast<QPushButton*>(controls.at(IDC_CONNECT));
  upgrade_ = static_cast<QPushButton*>(controls.at(IDC_UPGRADE));
  log_ = static_cast<QPlainTextEdit*>(controls.at(IDC_STATUS));
  progress_ = static_cast<QProgressBar*>(controls.at(IDC_PROGRESS));
  enable_ = static_cast<QCheckBox*>(controls.at(IDC_ENABLE));

  connect(connect_, &QPushButton::clicked, this, [this] { OnConnect(); });
  connect(upgrade_, &QPushButton::clicked, this, [this] { OnUpgrade(); });
  connect(enable_, &QCheckBox::clicked, this, [this] { OnEnableClicked(); });
  connect(&progressTimer_, &QTimer::timeout, this, [this] { OnProgressTimer(progressTimerId_); });
  exitPrompt_ = [this] { return AskToExit(); };

  WriteControls();
  AddAboutItem();
  setWindowIcon(icon_);
  SetStartupDefaults();
}

// The engine's destructor stops its worker before the sink, the reporter and this window go.
CQuorlinDlg::~CQuorlinDlg() = default;

void CQuorlinDlg::ReadControls() {
  // The log box is read-only: its text is the log text last written, kept with its CR LF.
  enableValue_ = enable_->isChecked() ? 1 : 0;
  addressValue_ = address_->Value();
  portValue_ = port_->text().toUInt();
}

void CQuorlinDlg::WriteControls() {
  QString shown = FromLog(logText_);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  log_->setPlainText(shown);
  log_->moveCursor(QTextCursor::End);
  enable_->setChecked(enableValue_ != 0);
  address_->SetValue(addressValue_);
  port_->setText(QString::number(portValue_));
}

void CQuorlinDlg::SetStartupDefaults() {
  enableValue_ = 1;
  address_->setEnabled(true);
  port_->setEnabled(true);
  addressValue_ = kDefaultAddress;
  portValue_ = kDefaultPort;
  WriteControls();
  workflow_.OnStartup();
}

// The log operations touch the log box only: rewriting the other controls here would throw
// away an address the user is typing. The box always scrolls to its newest line.
void CQuorlinDlg::AppendLog(std::string_view line) {
  logText_.append(line);
  logText_.append("\r\n");
  QTextCursor end(log_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(FromLog(line) + u'\n');
  log_->moveCursor(QTextCursor::End);
  log_->ensureCursorVisible();
  ShowLogNow();
}

void CQuorlinDlg::ClearLog() {
  logText_.clear();
  log_->clear();
  ShowLogNow();
}

// The workflow may hold this thread right after a line (a stopping worker takes a second),
// so the box paints at once, without an event loop turn that would let a click in.
void CQuorlinDlg::ShowLogNow() {
  log_->repaint();
}

void CQuorlinDlg::EnableControl(Control control, bool enabled) {
  switch (control) {
    case Control::Connect:
      connect_->setEnabled(enabled);
      break;
    case Control::Upgrade: {
      // Upgrade goes off as an upgrade starts. Qt would hand its focus on to Disconnect, where
      // a second Space ends the upgrade; the read-only log takes Space without acting on it.
      const bool hadFocus = upgrade_->hasFocus();
      upgrade_->setEnabled(enabled);
      if (hadFocus && !enabled) log_->setFocus(Qt::OtherFocusReason);
      break;
    }
    case Control::Address: {
      // Qt drops the focus of a field disabled inside a disabled parent; the keyboard then
      // leads nowhere. It goes on to the Connect button, the next stop, as for a plain field.
      const bool hadFocus = address_->isAncestorOf(QApplication::focusWidget());
      address_->setEnabled(enabled);
      if (hadFocus && !enabled) connect_->setFocus(Qt::TabFocusReason);
      break;
    }
  }
}

bool CQuorlinDlg::IsControlEnabled(Control control) {
  switch (control) {
    case Control::Connect:
      return connect_->isEnabled();
    case Control::Upgrade:
      return upgrade_->isEnabled();
    case Control::Address:
      return address_->isEnabled();
  }
  return false;
}

void CQuorlinDlg::SetConnectLabel(std::string_view label) {
  connect_->setText(FromLog(label));
}

void CQuorlinDlg::SetProgress(uint32_t position, uint16_t maximum) {
  // The bar keeps its position inside its range; an empty range shows an empty bar (Qt would
  // show a busy indicator for 0..0).
  progress_->setRange(0, maximum == 0 ? 1 : maximum);
  progress_->setValue(static_cast<int>(std::min<uint32_t>(position, maximum)));
}

void CQuorlinDlg::StartProgressTimer(int id, int periodMs) {
  progressTimerId_ = id;
  progressTimer_.start(periodMs);  // restarting replaces the running timer
}

void CQuorlinDlg::OnEnableClicked() {
  ReadControls();
  enableValue_ = 1;
  address_->setEnabled(true);
  port_->setEnabled(true);
  WriteControls();
}

void CQuorlinDlg::OnExitRequest() {
  if (workflow_.Connected() && !exitPrompt_()) return;
  closing_ = true;
  QDialog::reject();
}

bool CQuorlinDlg::AskToExit() {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Exit"), QStringLiteral("Confirm Exit?"),
                  QMessageBox::Yes | QMessageBox::No, this);
  // Yes mid-upgrade leaves the Velmar erased and partly written: Enter then keeps it going.
  box.setDefaultButton(workflow_.Upgrading() ? QMessageBox::No : QMessageBox::Yes);
  KeepOffTaskBar(box);
  return box.exec() == QMessageBox::Yes;
}

void CQuorlinDlg::reject() {
  OnExitRequest();
}

void CQuorlinDlg::closeEvent(QCloseEvent* event) {
  // The close box and Alt+F4 ask the same question as Escape.
  if (!closing_ && isVisible()) OnExitRequest();
  if (closing_) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool CQuorlinDlg::OnSystemCommand(uint32_t command) {
  if ((command & 0xFFF0) != ID_SYS_ABOUT) return false;
  CAboutDlg about(this);
  about.exec();
  return true;
}

// No program can add to the window manager's menu here, so the About item goes into the
// window's own context menu, and into the editing menus of the address field and the log.
void CQuorlinDlg::AddAboutItem() {
  auto addToEditMenu = [this](QWidget* edit, std::function<QMenu*()> editMenu) {
    edit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(edit, &QWidget::customContextMenuRequested, this,
            [this, edit, editMenu](const QPoint& pos) {
              std::unique_ptr<QMenu> menu(editMenu());
              ShowMenuWithAbout(*menu, edit->mapToGlobal(pos), menuByKeyboard_);
            });
  };
  for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) {
    addToEditMenu(address_->Field(i), [this, i] { return address_->CreateContextMenu(i); });
    address_->Field(i)->installEventFilter(this);
  }
  addToEditMenu(log_, [this] { return log_->createStandardContextMenu(); });
  // The Menu key asks the log box itself, a click its viewport.
  log_->installEventFilter(this);
  log_->viewport()->installEventFilter(this);
}

// The edit menus' request carries no reason; it is taken from the event that led to it.
bool CQuorlinDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ContextMenu) {
    menuByKeyboard_ =
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard;
  }
  return QDialog::eventFilter(watched, event);
}

void CQuorlinDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  ShowMenuWithAbout(menu, event->globalPos(), event->reason() == QContextMenuEvent::Keyboard);
}

void CQuorlinDlg::ShowMenuWithAbout(QMenu& menu, const QPoint& globalPos, bool byKeyboard) {
  if (!menu.isEmpty()) menu.addSeparator();
  QAction* about = menu.addAction(QString::fromLatin1(kAboutMenuText));
  // A menu opened from the keyboard comes up with About chosen, so Menu then Enter opens it
  // from every control; the first item of an edit menu would cut or undo the address instead.
  if (byKeyboard) menu.setActiveAction(about);
  if (menu.exec(globalPos) == about) OnSystemCommand(ID_SYS_ABOUT);
}

}  // namespace velmar
