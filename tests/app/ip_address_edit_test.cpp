#include "app/ip_address_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <array>

#include "tests/app/gui_test_support.h"

namespace velmar {
namespace {

using Fields = std::array<const char*, CIpAddressEdit::kFieldCount>;

class IpAddressEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_.resize(200, 24);
    edit_.show();
    edit_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&edit_));
    edit_.Field(0)->setFocus();
  }

  // Types into whichever field has the focus: '\b' is Backspace, '<' the Left arrow.
  void Type(const char* keys) {
    for (const char* k = keys; *k != '\0'; ++k) {
      QWidget* target = QApplication::focusWidget();
      ASSERT_NE(target, nullptr);
      if (*k == '\b') {
        QTest::keyClick(target, Qt::Key_Backspace);
      } else if (*k == '<') {
        QTest::keyClick(target, Qt::Key_Left);
      } else {
        QTest::keyClick(target, *k);
      }
    }
  }

  int FocusedField() const {
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) {
      if (edit_.Field(i)->hasFocus()) return i;
    }
    return -1;
  }

  void ExpectFields(const Fields& expected) const {
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) {
      EXPECT_EQ(edit_.Field(i)->text(), expected[static_cast<size_t>(i)]) << "field " << i;
    }
  }

  CIpAddressEdit edit_;
};

TEST_F(IpAddressEditTest, TypedKeysFillTheFieldsAndMoveBetweenThem) {
  struct Case {
    const char* keys;
    Fields fields;
    int focused;
  } const cases[] = {
      {"10.1.2.3", {"10", "1", "2", "3"}, 3},
      {"192168001002", {"192", "168", "001", "002"}, 3},  // the third digit moves on
      {"300", {"255", "", "", ""}, 1},                    // clamped to 255
      {".5", {"5", "", "", ""}, 0},                       // a dot in an empty field stays
      {"12.\b3", {"123", "", "", ""}, 1},                 // Backspace in an empty field goes back
      {"1.2\b\b\b", {"", "", "", ""}, 0},                 // ... but edits a field that has text
      {"1a-2", {"12", "", "", ""}, 0},                    // only digits get in
      {"1.<2", {"12", "", "", ""}, 0},                    // Left at a field's start goes back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) edit_.Field(i)->clear();
    edit_.Field(0)->setFocus();
    Type(c.keys);
    ExpectFields(c.fields);
    EXPECT_EQ(FocusedField(), c.focused);
  }
}

TEST_F(IpAddressEditTest, PastingADottedAddressFillsTheFields) {
  struct Case {
    const char* clipboard;
    int field;  // where the paste happens
    Fields fields;
  } const cases[] = {
      {"127.0.0.5", 2, {"127", "0", "0", "5"}},  // a whole address fills all four
      {" 10.20.30.40\n", 0, {"10", "20", "30", "40"}},
      {"7.8", 2, {"", "", "7", "8"}},  // a part fills from the field on
      {"77", 1, {"", "77", "", ""}},   // plain digits: the field's own paste
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clipboard);
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) edit_.Field(i)->clear();
    QApplication::clipboard()->setText(c.clipboard);
    edit_.Field(c.field)->setFocus();
    QTest::keySequence(edit_.Field(c.field), QKeySequence::Paste);
    ExpectFields(c.fields);
  }
}

TEST_F(IpAddressEditTest, ValuePacksTheFirstFieldHighestAndReadsBlanksAsZero) {
  edit_.SetValue(0xC0A80103);
  ExpectFields({"192", "168", "1", "3"});
  EXPECT_EQ(edit_.Value(), 0xC0A80103u);
  edit_.Field(1)->clear();
  EXPECT_EQ(edit_.Value(), 0xC0000103u);
  for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) edit_.Field(i)->clear();
  EXPECT_EQ(edit_.Value(), 0u);
}

}  // namespace
}  // namespace velmar
