#pragma once
// An IPv4 address field: four numeric fields of 0 to 255 with dots between. A field's third
// digit moves on to the next field, and so does a dot; the field entered that way, or by the
// keyboard (the window opening, Tab), has its text selected, so typing replaces it. Backspace
// in an empty field moves back. A paste is taken only when it is a whole dotted address. A
// blank field reads as 0.
#include <QFrame>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

class QLineEdit;
class QMenu;

namespace velmar {

class CIpAddressEdit : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kFieldCount = 4;

  explicit CIpAddressEdit(QWidget* parent = nullptr);

  // The first field in bits 31..24, the fourth in bits 7..0.
  uint32_t Value() const;
  void SetValue(uint32_t value);
  QLineEdit* Field(int index) const { return fields_[static_cast<size_t>(index)]; }

  // Four decimal numbers of 0 to 255 joined by dots, spaces around them allowed.
  static std::optional<uint32_t> ParseAddress(const QString& text);
  static QString FormatAddress(uint32_t value);

  // Takes a whole dotted address into the four fields; anything else is refused and changes
  // nothing. Every way of pasting comes here.
  bool TakePaste(const QString& text);

  // A field's editing menu, whose Paste keeps to the same rule as Ctrl+V. The caller owns it.
  QMenu* CreateContextMenu(int index);

 signals:
  // A paste was refused or a number was cut down to 255; the user has heard a beep.
  void InputRefused();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int IndexOf(const QObject* field) const;
  bool OnFieldKey(int index, const QKeyEvent& key);
  void OnFieldEdited(int index, const QString& text);
  void OnFieldFocusIn(int index, Qt::FocusReason reason);
  enum class Caret { SelectAll, Start, End };
  void MoveTo(int index, Caret caret);
  void Refuse();

  std::array<QLineEdit*, kFieldCount> fields_{};
  // The field that the last digit moved into by itself, until the next key or click: a dot
  // typed there only confirms the move.
  int autoMovedTo_ = -1;
};

}  // namespace velmar
