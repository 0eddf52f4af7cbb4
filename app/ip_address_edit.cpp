#include "app/ip_address_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

namespace velmar {
namespace {

constexpr int kMaxDigits = 3;
constexpr int kMaxOctet = 255;

// Digits only, at most three, at most 255: what a field may hold after any edit.
QString CleanOctet(const QString& text) {
  QString digits;
  for (const QChar c : text) {
    if (c.isDigit() && digits.size() < kMaxDigits) digits += c;
  }
  if (!digits.isEmpty() && digits.toInt() > kMaxOctet) digits = QString::number(kMaxOctet);
  return digits;
}

}  // namespace

CIpAddressEdit::CIpAddressEdit(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);  // owned by this widget, like the fields below
  row->setContentsMargins(2, 0, 2, 0);
  row->setSpacing(0);
  for (int i = 0; i < kFieldCount; ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setAlignment(Qt::AlignCenter);
      row->addWidget(dot);
    }
    auto* field = new QLineEdit(this);
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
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

void CIpAddressEdit::FillFrom(int first, const QStringList& parts) {
  int index = first;
  for (const QString& part : parts) {
    if (index >= kFieldCount) break;
    Field(index++)->setText(CleanOctet(part));
  }
  MoveTo(std::min(index, kFieldCount - 1), Caret::End);
}

void CIpAddressEdit::OnFieldEdited(int index, const QString& text) {
  if (text.contains(u'.')) {  // a dotted text dropped or pasted from a menu
    FillFrom(index, text.split(u'.'));
    return;
  }
  QLineEdit* field = Field(index);
  const QString clean = CleanOctet(text);
  if (clean != text) field->setText(clean);
  if (clean.size() == kMaxDigits && field->cursorPosition() == clean.size()) {
    MoveTo(index + 1, Caret::SelectAll);
  }
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  const int index = IndexOf(watched);
  if (index < 0 || event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  QLineEdit* field = Field(index);
  const bool atStart = field->cursorPosition() == 0 && !field->hasSelectedText();
  const bool atEnd = field->cursorPosition() == field->text().size() && !field->hasSelectedText();

  if (key->matches(QKeySequence::Paste)) {
    const QString pasted = QApplication::clipboard()->text().trimmed();
    if (!pasted.contains(u'.')) return false;  // plain digits: the field's own paste
    const QStringList parts = pasted.split(u'.');
    FillFrom(parts.size() == kFieldCount ? 0 : index, parts);
    return true;
  }
  switch (key->key()) {
    case Qt::Key_Period:
      if (!field->text().isEmpty()) MoveTo(index + 1, Caret::SelectAll);
      return true;  // a dot is never part of a field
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
      return false;
  }
}

}  // namespace velmar
