#include "app/dialog_layout.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/ip_address_edit.h"
#include "res/resource_ids.h"

namespace velmar {

QFont CDialogLayout::DialogFont() {
  // No "MS Shell Dlg" here: the platform's default sans-serif face at the same size.
  QFont font(QStringLiteral("Sans Serif"), 8);
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  return font;
}

QString CDialogLayout::LabelText(const char* text) {
  const QString raw = QString::fromLatin1(text);
  QString shown;
  shown.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    if (raw[i] == u'&' && i + 1 < raw.size()) ++i;  // "&&" -> "&", "&x" -> "x"
    shown += raw[i];
  }
  return shown;
}

int CDialogLayout::MulDiv(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  const long long magnitude = (std::llabs(product) + std::llabs(c) / 2) / std::llabs(c);
  return static_cast<int>((product < 0) != (c < 0) ? -magnitude : magnitude);
}

CDialogLayout::CDialogLayout(const QFont& font) : font_(font) {
  const QFontMetrics metrics(font);
  // The average of the 52 letters, rounded to whole pixels, as the dialog manager does.
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  baseX_ = (letters / 26 + 1) / 2;
  baseY_ = metrics.height();
}

QRect CDialogLayout::ToPixels(int x, int y, int w, int h) const {
  return QRect(MulDiv(x, baseX_, 4), MulDiv(y, baseY_, 8), MulDiv(w, baseX_, 4),
               MulDiv(h, baseY_, 8));
}

QSize CDialogLayout::ToPixels(int w, int h) const {
  return QSize(MulDiv(w, baseX_, 4), MulDiv(h, baseY_, 8));
}

QRect CDialogLayout::SnapFrameToDevicePixels(const QRect& rect, double ratio) {
  constexpr int kReach = 8;  // a quarter-step ratio needs at most 3
  const auto inwards = [ratio](int line, int step) {
    for (int i = 0; i < kReach; ++i, line += step) {
      const double device = line * ratio;
      if (std::abs(device - std::round(device)) < 1e-6) return line;
    }
    return line - kReach * step;  // no whole pixel near: leave the line where it was
  };
  return QRect(QPoint(inwards(rect.left(), 1), inwards(rect.top(), 1)),
               QPoint(inwards(rect.right(), -1), inwards(rect.bottom(), -1)));
}

namespace {

// Controls are created with their dialog as Qt parent, which owns and deletes them.
QWidget* CreateControl(const ControlTemplate& control, QDialog& dialog) {
  const QString text = QString::fromLatin1(control.text);
  switch (control.kind) {
    case ControlKind::Label:
    case ControlKind::PlainLabel: {
      auto* label = new QLabel(&dialog);
      label->setTextFormat(Qt::PlainText);
      label->setText(control.kind == ControlKind::Label ? CDialogLayout::LabelText(control.text)
                                                        : text);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return label;
    }
    case ControlKind::AddressField:
      return new CIpAddressEdit(&dialog);
    case ControlKind::PushButton: {
      auto* button = new QPushButton(text, &dialog);
      button->setAutoDefault(true);
      button->setDefault((control.style & kDefaultButton) != 0);
      return button;
    }
    case ControlKind::CheckBox:
      return new QCheckBox(text, &dialog);
    case ControlKind::Edit:
      return new QLineEdit(text, &dialog);
    case ControlKind::LogBox: {
      auto* box = new QPlainTextEdit(&dialog);
      box->setReadOnly(true);
      box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      return box;
    }
    case ControlKind::ProgressBar: {
      auto* bar = new QProgressBar(&dialog);
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setTextVisible(false);
      return bar;
    }
  }
  return nullptr;
}

}  // namespace

std::map<int, QWidget*> CDialogLayout::Build(const DialogTemplate& dialogTemplate,
                                             QDialog& dialog) const {
  dialog.setWindowTitle(QString::fromLatin1(dialogTemplate.caption));
  dialog.setFont(font_);
  dialog.setFixedSize(ToPixels(dialogTemplate.width, dialogTemplate.height));

  // Widgets created in template order take focus in that order; the focus chain skips the
  // controls without a tab stop.
  std::map<int, QWidget*> byId;
  for (const ControlTemplate& control : dialogTemplate.controls) {
    QWidget* widget = CreateControl(control, dialog);
    QRect rect = ToPixels(control.x, control.y, control.w, control.h);
    if (control.kind == ControlKind::Label || control.kind == ControlKind::PlainLabel) {
      // The stand-in font runs a little wider than the original on some texts: a label takes
      // the width its text needs, inside the dialog, rather than cut off its last letters.
      const int needed =
          QFontMetrics(font_).horizontalAdvance(static_cast<QLabel*>(widget)->text());
      rect.setWidth(std::min(std::max(rect.width(), needed), dialog.width() - rect.x()));
    }
    if (control.kind == ControlKind::LogBox) {
      // At a fractional scale a frame line that starts inside a device pixel is painted over
      // by the scroll bar and the text area, whose edges round outwards.
      rect = SnapFrameToDevicePixels(rect, dialog.devicePixelRatioF());
    }
    widget->setGeometry(rect);
    if (control.name != nullptr) widget->setObjectName(QString::fromLatin1(control.name));
    if ((control.style & kTabStop) == 0 && widget->focusPolicy() != Qt::NoFocus) {
      widget->setFocusPolicy(Qt::ClickFocus);
    }
    if ((control.style & kHidden) != 0) widget->hide();
    if (control.id != IDC_STATIC) byId[control.id] = widget;
  }
  return byId;
}

}  // namespace velmar
