#include "app/ip_address_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QVBoxLayout>
#include <array>
#include <functional>

#include "tests/app/gui_test_support.h"

namespace velmar {
namespace {

using Fields = std::array<const char*, CIpAddressEdit::kFieldCount>;

constexpr uint32_t kShown = 0xC0A80103;  // 192.168.1.3, as the window starts

// Types into whichever widget has the focus: '\b' Backspace, '<' and '>' the arrows,
// '$' End, '\t' Tab; anything else as itself.
void Type(const char* keys) {
  for (const char* k = keys; *k != '\0'; ++k) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    switch (*k) {
      case '\b':
        QTest::keyClick(target, Qt::Key_Backspace);
        break;
      case '<':
        QTest::keyClick(target, Qt::Key_Left);
        break;
      case '>':
        QTest::keyClick(target, Qt::Key_Right);
        break;
      case '$':
        QTest::keyClick(target, Qt::Key_End);
        break;
      case '\t':
        QTest::keyClick(target, Qt::Key_Tab);
        break;
      default:
        QTest::keyClick(target, *k);
    }
  }
}

class IpAddressEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A line edit before the address, to Tab in from.
    auto* column = new QVBoxLayout(&host_);
    column->addWidget(before_);
    column->addWidget(edit_);
    edit_->setMinimumWidth(200);
    QObject::connect(edit_, &CIpAddressEdit::InputRefused, [this] { ++refusals_; });
    host_.show();
    host_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host_));
    edit_->Field(0)->setFocus();
  }

  void ClearFields() {
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) edit_->Field(i)->clear();
  }

  int FocusedField() const {
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) {
      if (edit_->Field(i)->hasFocus()) return i;
    }
    return -1;
  }

  void ExpectFields(const Fields& expected) const {
    for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) {
      EXPECT_EQ(edit_->Field(i)->text(), expected[static_cast<size_t>(i)]) << "field " << i;
    }
  }

  QWidget host_;
  QLineEdit* before_ = new QLineEdit(&host_);  // owned by host_, like the address
  CIpAddressEdit* edit_ = new CIpAddressEdit(&host_);
  int refusals_ = 0;
};

TEST_F(IpAddressEditTest, TypedKeysFillTheFieldsAndMoveBetweenThem) {
  struct Case {
    const char* keys;
    Fields fields;
    int focused;
  } const cases[] = {
      {"10.1.2.3", {"10", "1", "2", "3"}, 3},
      {"192168001002", {"192", "168", "001", "002"}, 3},  // the third digit moves on
      {"123.4", {"123", "4", "", ""}, 1},                 // a dot right after that confirms it
      {"123..4", {"123", "4", "", ""}, 1},                // ... and an empty field holds
      {".5", {"5", "", "", ""}, 0},                       // a dot in an empty field stays
      {"1..2", {"1", "2", "", ""}, 1},
      {"12.\b3", {"123", "", "", ""}, 1},  // Backspace in an empty field goes back
      {"1.2\b\b\b", {"", "", "", ""}, 0},  // ... but edits a field that has text
      {"1a-2", {"12", "", "", ""}, 0},     // only digits get in
      {"1.<2", {"12", "", "", ""}, 0},     // Left at a field's start goes back
      {"123<<5", {"123", "", "", ""}, 0},  // a full field takes no more digits
      {"123<<\b5", {"153", "", "", ""}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ClearFields();
    edit_->Field(0)->setFocus();
    Type(c.keys);
    ExpectFields(c.fields);
    EXPECT_EQ(FocusedField(), c.focused);
    EXPECT_EQ(refusals_, 0);
  }
}

TEST_F(IpAddressEditTest, ANumberOver255BecomesASelected255WithABeep) {
  struct Case {
    const char* keys;
    Fields fields;
    int focused;
    int refusals;
  } const cases[] = {
      {"300", {"255", "", "", ""}, 0, 1},
      {"3004", {"4", "", "", ""}, 0, 1},  // shown selected: the next digit starts afresh
      {"256.999", {"255", "255", "", ""}, 1, 2},
      {"255.1", {"255", "1", "", ""}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ClearFields();
    refusals_ = 0;
    edit_->Field(0)->setFocus();
    Type(c.keys);
    ExpectFields(c.fields);
    EXPECT_EQ(FocusedField(), c.focused);
    EXPECT_EQ(refusals_, c.refusals);
  }
  ClearFields();
  edit_->Field(0)->setFocus();
  Type("300");
  EXPECT_EQ(edit_->Field(0)->selectedText(), "255");
}

// The ways a person starts to replace the address the window shows.
struct Start {
  const char* name;
  std::function<void(CIpAddressEdit&)> act;
};

void ClickFirstField(CIpAddressEdit& edit, bool twice) {
  QLineEdit* first = edit.Field(0);
  const QPoint middle = first->rect().center();
  if (twice) {
    QTest::mouseDClick(first, Qt::LeftButton, {}, middle);
  } else {
    QTest::mouseClick(first, Qt::LeftButton, {}, middle);
  }
}

const Start kEndBackspace{"End, Backspace x3", [](CIpAddressEdit&) { Type("$\b\b\b"); }};
const Start kDoubleClick{"double-click the first field",
                         [](CIpAddressEdit& edit) { ClickFirstField(edit, true); }};
const Start kSelectAll{"Ctrl+A", [](CIpAddressEdit& edit) {
                         QTest::keyClick(edit.Field(0), Qt::Key_A, Qt::ControlModifier);
                       }};
const Start kClickInside{"click inside the first field", [](CIpAddressEdit& edit) {
                           // Sooner, the click would add to an earlier double-click.
                           QTest::qWait(QApplication::doubleClickInterval() + 50);
                           ClickFirstField(edit, false);
                         }};

TEST_F(IpAddressEditTest, AnAddressTypedOverTheShownOneIsTheAddressRead) {
  struct Case {
    const Start& start;
    const char* keys;
    uint32_t address;
  } const cases[] = {
      {kEndBackspace, "127.0.0.1", 0x7F000001},
      {kDoubleClick, "127.0.0.1", 0x7F000001},
      {kSelectAll, "127.0.0.1", 0x7F000001},
      {kEndBackspace, "192.168.1.30", 0xC0A8011E},
      {kDoubleClick, "192.168.1.30", 0xC0A8011E},
      {kSelectAll, "192.168.1.30", 0xC0A8011E},
      {kSelectAll, "10.0.0.2", 0x0A000002},
      {kDoubleClick, "127.1", 0x7F010103},  // the fields not reached keep their numbers
      {kEndBackspace, "3001.2.3.4", 0x01020304},
      // A click places the caret in the full field, which takes no digits; the dot moves on.
      {kClickInside, "127.0.0.1", 0xC0000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start.name) + ", then " + c.keys);
    edit_->SetValue(kShown);
    edit_->Field(0)->setFocus();
    c.start.act(*edit_);
    Type(c.keys);
    EXPECT_EQ(edit_->Value(), c.address)
        << CIpAddressEdit::FormatAddress(edit_->Value()).toStdString();
  }
}

TEST_F(IpAddressEditTest, TabIntoTheAddressSelectsTheFirstField) {
  edit_->SetValue(kShown);
  before_->setFocus();
  Type("\t");
  ASSERT_EQ(FocusedField(), 0);
  EXPECT_EQ(edit_->Field(0)->selectedText(), "192");
  Type("10.1.2.3");
  EXPECT_EQ(edit_->Value(), 0x0A010203u);
}

// The keyboard's roads into the address select the field they land in, as the platform's
// address control does, so the first digits typed replace it; a click places the caret and a
// closing menu gives back what was there.
TEST_F(IpAddressEditTest, FocusArrivingByKeyboardSelectsTheFieldAndAClickDoesNot) {
  struct Case {
    Qt::FocusReason reason;
    const char* name;
    bool selects;
  } const cases[] = {
      {Qt::ActiveWindowFocusReason, "the window opens or comes back", true},
      {Qt::TabFocusReason, "Tab", true},
      {Qt::BacktabFocusReason, "Shift+Tab", true},
      {Qt::ShortcutFocusReason, "a label's shortcut", true},
      {Qt::MouseFocusReason, "a click", false},
      {Qt::PopupFocusReason, "a menu closing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_->SetValue(kShown);
    before_->setFocus();
    edit_->Field(0)->end(false);
    edit_->setFocus(c.reason);
    ASSERT_EQ(FocusedField(), 0);
    EXPECT_EQ(edit_->Field(0)->selectedText(), QString(c.selects ? "192" : ""));
  }
}

// The three roads by which outside text can arrive in the address.
enum class Road { CtrlV, MenuPaste, Drop };

void Deliver(CIpAddressEdit& edit, Road road, const QString& text) {
  QApplication::clipboard()->setText(text);
  QLineEdit* field = edit.Field(1);
  field->setFocus();
  switch (road) {
    case Road::CtrlV:
      QTest::keySequence(field, QKeySequence::Paste);
      break;
    case Road::MenuPaste: {
      std::unique_ptr<QMenu> menu(edit.CreateContextMenu(1));
      QAction* paste = nullptr;
      for (QAction* action : menu->actions()) {
        if (action->text().startsWith("&Paste")) paste = action;
      }
      ASSERT_NE(paste, nullptr);
      paste->trigger();
      break;
    }
    case Road::Drop: {
      QMimeData mime;
      mime.setText(text);
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
      QApplication::sendEvent(&edit, &enter);
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
      QApplication::sendEvent(&edit, &drop);
      break;
    }
  }
}

TEST_F(IpAddressEditTest, APasteIsTakenOnlyAsAWholeDottedAddress) {
  struct Case {
    const char* text;
    bool taken;
    uint32_t address;  // when taken
  } const cases[] = {
      {"127.0.0.5", true, 0x7F000005},
      {" 10.20.30.40\n", true, 0x0A141E28},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"127.0.0.1:6234", false, 0},
      {"7.8", false, 0},
      {"77", false, 0},
      {"256.1.1.1", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..2.3", false, 0},
      {"1. 2.3.4", false, 0},
      {"a.b.c.d", false, 0},
      {"1234.1.1.1", false, 0},
  };
  for (const Road road : {Road::CtrlV, Road::MenuPaste, Road::Drop}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("road ") + std::to_string(static_cast<int>(road)) + ": \"" + c.text +
                   "\"");
      edit_->SetValue(kShown);
      refusals_ = 0;
      Deliver(*edit_, road, c.text);
      EXPECT_EQ(edit_->Value(), c.taken ? c.address : kShown);
      // A paste that is refused beeps; a drag that is no address is turned away as it enters.
      const bool beeps = !c.taken && road != Road::Drop;
      EXPECT_EQ(refusals_, beeps ? 1 : 0);
      if (c.taken) {
        EXPECT_EQ(FocusedField(), 3);
      }
    }
  }
}

TEST_F(IpAddressEditTest, CtrlCWithoutASelectionCopiesTheWholeAddress) {
  edit_->SetValue(kShown);
  edit_->Field(2)->setFocus();
  edit_->Field(2)->end(false);
  QTest::keySequence(edit_->Field(2), QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text(), "192.168.1.3");

  edit_->Field(1)->clear();  // a blank field reads as 0, as Connect reads it
  QTest::keySequence(edit_->Field(2), QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text(), "192.0.1.3");

  edit_->Field(0)->setFocus();
  edit_->Field(0)->setSelection(0, 2);
  QTest::keySequence(edit_->Field(0), QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text(), "19") << "a selection copies as usual";
}

TEST_F(IpAddressEditTest, ValuePacksTheFirstFieldHighestAndReadsBlanksAsZero) {
  edit_->SetValue(0xC0A80103);
  ExpectFields({"192", "168", "1", "3"});
  EXPECT_EQ(edit_->Value(), 0xC0A80103u);
  edit_->Field(1)->clear();
  EXPECT_EQ(edit_->Value(), 0xC0000103u);
  ClearFields();
  EXPECT_EQ(edit_->Value(), 0u);
}

}  // namespace
}  // namespace velmar
