#pragma once
// Lays a window template out in pixels. Template positions are in dialog units of the dialog
// font: a horizontal unit is a quarter of the font's average character width, a vertical
// unit an eighth of its height, measured the way Windows measures them.
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <map>

#include "res/dialog_templates.h"

class QDialog;
class QWidget;

namespace velmar {

class CDialogLayout {
 public:
  // The stand-in for 8-point "MS Shell Dlg".
  static QFont DialogFont();
  // A label shows "&&" as one "&" and takes a single "&" as a mnemonic mark.
  static QString LabelText(const char* text);
  // a * b / c rounded half away from zero, as the platform's MulDiv.
  static int MulDiv(int a, int b, int c);

  // The rect with each outermost row and column moved inwards, by the fewest pixels, to one
  // that starts on a whole device pixel at the given device pixel ratio.
  static QRect SnapFrameToDevicePixels(const QRect& rect, double ratio);

  explicit CDialogLayout(const QFont& font);

  int BaseX() const { return baseX_; }  // average character width, pixels
  int BaseY() const { return baseY_; }  // character height, pixels
  QRect ToPixels(int x, int y, int w, int h) const;
  QSize ToPixels(int w, int h) const;

  // Gives the dialog its caption, font and fixed size and creates the template's controls on
  // it in tab order. Returns the controls that have an id, by id.
  std::map<int, QWidget*> Build(const DialogTemplate& dialogTemplate, QDialog& dialog) const;

 private:
  QFont font_;
  int baseX_;
  int baseY_;
};

}  // namespace velmar
