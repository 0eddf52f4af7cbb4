#include "app/ip_address_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace velmar {
namespace {

constexpr int kMaxDigits = 3;
constexpr int kMaxOctet = 255;

// The text last copied or pasted in the given mode, or nothing where the mode does not exist.
QString ClipboardText(QClipboard::Mode mode) {
  return QApplication::clipboard()->text(mode);
}

}  // namespace

CIpAddressEdit::CIpAddressEdit(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  setAcceptDrops(true);
  auto* row = new QHBoxLayout(this);  // owned by this widget, like the fields below
  row->setContentsMargins(2, 0, 2, 0);
  row->setSpacing(0);
  // Whatever reaches a field by any road holds at most three digits.
  const QRegularExpression digits(QStringLiteral("[0-9]{0,3}"));
  for (int i = 0; i < kFieldCount; ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setAlignment(Qt::AlignCenter);
      row->addWidget(dot);
    }
    auto* field = new QLineEdit(this);
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setValidator(new QRegularExpressionValidator(digits, field));
    // A drop goes to the whole address, under the rule of a paste.
    field->setAcceptDrops(false);
    field->installEventFilter(this);
    // The address is one tab stop, entered at its first field.
    if (i > 0) field->setFocusPolicy(Qt::ClickFocus);
    connect(field, &QLineEdit::textEdited, this,
            [this, i](const QString& text) { OnFieldEdited(i, text); });
    row->addWidget(field, 1);
    fields_[static_cast<size_t>(i)] = field;
  }
  setFocusProxy(fields_[0]);
}

uint32_t CIpAddressEdit::Value() const {
  uint32_t value = 0;
  for (const QLineEdit* field : fields_) {
    value = (value << 8) | (field->text().toUInt() & 0xFF);  // blank reads as 0
  }
  return value;
}

void CIpAddressEdit::SetValue(uint32_t value) {
  for (int i = 0; i < kFieldCount; ++i) {
    Field(i)->setText(QString::number((value >> (8 * (kFieldCount - 1 - i))) & 0xFF));
  }
}

std::optional<uint32_t> CIpAddressEdit::ParseAddress(const QString& text) {
  static const QRegularExpression dotted(
      QStringLiteral(R"(^\s*([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\s*$)"));
  const QRegularExpressionMatch match = dotted.match(text);
  if (!match.hasMatch()) return std::nullopt;
  uint32_t value = 0;
  for (int i = 1; i <= kFieldCount; ++i) {
    const uint32_t octet = match.captured(i).toUInt();
    if (octet > kMaxOctet) return std::nullopt;
    value = (value << 8) | octet;
  }
  return value;
}

QString CIpAddressEdit::FormatAddress(uint32_t value) {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(value >> 24)
      .arg((value >> 16) & 0xFF)
      .arg((value >> 8) & 0xFF)
      .arg(value & 0xFF);
}

bool CIpAddressEdit::TakePaste(const QString& text) {
  const std::optional<uint32_t> value = ParseAddress(text);
  if (!value) {
    Refuse();
    return false;
  }
  SetValue(*value);
  MoveTo(kFieldCount - 1, Caret::End);
  return true;
}

QMenu* CIpAddressEdit::CreateContextMenu(int index) {
  QLineEdit* field = Field(index);
  QMenu* menu = field->createStandardContextMenu();
  for (QAction* action : menu->actions()) {
    // The field's own paste would take any text; the menu's Paste comes here instead.
    if (disconnect(action, SIGNAL(triggered()), field, SLOT(paste()))) {
      connect(action, &QAction::triggered, this,
              [this] { TakePaste(ClipboardText(QClipboard::Clipboard)); });
    }
  }
  return menu;
}

int CIpAddressEdit::IndexOf(const QObject* field) const {
  for (int i = 0; i < kFieldCount; ++i) {
    if (Field(i) == field) return i;
  }
  return -1;
}

void CIpAddressEdit::MoveTo(int index, Caret caret) {
  if (index < 0 || index >= kFieldCount) return;
  QLineEdit* field = Field(index);
  field->setFocus(Qt::OtherFocusReason);
  switch (caret) {
    case Caret::SelectAll:
      field->selectAll();
      break;
    case Caret::Start:
      field->home(false);
      break;
    case Caret::End:
      field->end(false);
      break;
  }
}

void CIpAddressEdit::Refuse() {
  QApplication::beep();
  emit InputRefused();
}

void CIpAddressEdit::OnFieldEdited(int index, const QString& text) {
  QLineEdit* field = Field(index);
  if (text.toInt() > kMaxOctet) {
    // Shown selected, so the next digit starts the number afresh.
    field->setText(QString::number(kMaxOctet));
    field->selectAll();
    Refuse();
    return;
  }
  if (text.size() == kMaxDigits && field->cursorPosition() == kMaxDigits &&
      index + 1 < kFieldCount) {
    MoveTo(index + 1, Caret::SelectAll);
    autoMovedTo_ = index + 1;
  }
}

bool CIpAddressEdit::OnFieldKey(int index, const QKeyEvent& key) {
  const bool afterAutoMove = autoMovedTo_ == index;
  autoMovedTo_ = -1;
  QLineEdit* field = Field(index);

  if (key.matches(QKeySequence::Paste)) {
    TakePaste(ClipboardText(QClipboard::Clipboard));
    return true;
  }
  if (key.matches(QKeySequence::Copy) && !field->hasSelectedText()) {
    QApplication::clipboard()->setText(FormatAddress(Value()));
    return true;
  }
  const bool atStart = field->cursorPosition() == 0 && !field->hasSelectedText();
  const bool atEnd = field->cursorPosition() == field->text().size() && !field->hasSelectedText();
  switch (key.key()) {
    case Qt::Key_Period:
      // A dot never enters a field; in an empty one, or right after the third digit moved
      // on by itself, it only confirms where the caret already is.
      if (!field->text().isEmpty() && !afterAutoMove) MoveTo(index + 1, Caret::SelectAll);
      return true;
    case Qt::Key_Backspace:
      if (!field->text().isEmpty()) return false;
      MoveTo(index - 1, Caret::End);
      return true;
    case Qt::Key_Left:
      if (!atStart || index == 0) return false;
      MoveTo(index - 1, Caret::End);
      return true;
    case Qt::Key_Right:
      if (!atEnd || index == kFieldCount - 1) return false;
      MoveTo(index + 1, Caret::Start);
      return true;
    default:
      return false;  // digits go to the field, whose validator keeps it to three
  }
}

void CIpAddressEdit::OnFieldFocusIn(int index, Qt::FocusReason reason) {
  // The keyboard arrives with the field selected, so the first digits typed replace it; the
  // window opening counts, or the first address typed after start-up would be added to the
  // shown one. A click places its own caret, and a closing menu gives back what was there.
  switch (reason) {
    case Qt::ActiveWindowFocusReason:
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      Field(index)->selectAll();
      break;
    default:
      break;
  }
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  const int index = IndexOf(watched);
  if (index < 0) return QFrame::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
      return OnFieldKey(index, *static_cast<QKeyEvent*>(event));
    case QEvent::FocusIn:
      OnFieldFocusIn(index, static_cast<QFocusEvent*>(event)->reason());
      return false;
    case QEvent::MouseButtonPress:
    case QEvent::FocusOut:
      autoMovedTo_ = -1;
      return false;
    case QEvent::MouseButtonRelease:
      // The middle button pastes the selection where the platform has one.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton &&
          QApplication::clipboard()->supportsSelection()) {
        TakePaste(ClipboardText(QClipboard::Selection));
        return true;
      }
      return false;
    default:
      return false;
  }
}

void CIpAddressEdit::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasText() && ParseAddress(event->mimeData()->text())) {
    event->acceptProposedAction();
  }
}

void CIpAddressEdit::dropEvent(QDropEvent* event) {
  if (TakePaste(event->mimeData()->text())) event->acceptProposedAction();
}

}  // namespace velmar
