#pragma once
// An IPv4 address field: four numeric fields of 0 to 255 with dots between. Typing a dot or
// a field's third digit moves on to the next field, Backspace in an empty field moves back,
// and pasting a dotted address fills the fields. A blank field reads as 0.
#include <QFrame>
#include <QStringList>
#include <array>
#include <cstdint>

class QLineEdit;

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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int IndexOf(const QObject* field) const;
  void OnFieldEdited(int index, const QString& text);
  // Spreads the parts of a dotted text over the fields from the given one on.
  void FillFrom(int first, const QStringList& parts);
  enum class Caret { SelectAll, Start, End };
  void MoveTo(int index, Caret caret);

  std::array<QLineEdit*, kFieldCount> fields_{};
};

}  // namespace velmar
