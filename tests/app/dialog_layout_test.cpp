#include "app/dialog_layout.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QWidget>
#include <cmath>

#include "app/about_dlg.h"
#include "app/quorlin_dlg.h"
#include "tests/app/gui_test_support.h"

namespace velmar {
namespace {

TEST(DialogLayout, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, expected;
  } const cases[] = {
      {1, 7, 4, 2},   {2, 7, 4, 4},   {6, 13, 8, 10}, {5, 13, 8, 8},
      {-2, 7, 4, -4}, {2, -7, 4, -4}, {0, 13, 8, 0},  {391, 7, 4, 684},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CDialogLayout::MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
  }
}

TEST(DialogLayout, LabelsShowDoubledAmpersandsOnceAndDropMnemonicMarks) {
  struct Case {
    const char* stored;
    const char* shown;
  } const cases[] = {
      {"- Start Velmar while holding F1 && F2 buttons",
       "- Start Velmar while holding F1 & F2 buttons"},
      {"&About...", "About..."},
      {"a&&&b", "a&b"},
      {"trailing&", "trailing&"},
      {"Status:", "Status:"},
  };
  for (const Case& c : cases) EXPECT_EQ(CDialogLayout::LabelText(c.stored), c.shown) << c.stored;
}

// Independent of the layout code: the average width of the 52 letters rounded to a pixel,
// the font height, and each unit rounded to the nearest pixel.
struct Units {
  double x, y;
  explicit Units(const QFont& font) {
    const QFontMetrics metrics(font);
    x = std::round(
        metrics.horizontalAdvance("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") / 52.0);
    y = metrics.ascent() + metrics.descent();
  }
  QRect Rect(int l, int t, int w, int h) const {
    return {static_cast<int>(std::lround(l * x / 4)), static_cast<int>(std::lround(t * y / 8)),
            static_cast<int>(std::lround(w * x / 4)), static_cast<int>(std::lround(h * y / 8))};
  }
};

TEST(DialogLayout, MainWindowControlsSitAtTheirDialogUnitRectangles) {
  CQuorlinDlg dlg{RecordTable{}};
  const Units units(dlg.font());
  ASSERT_GT(units.x, 3);
  EXPECT_EQ(dlg.size(), units.Rect(0, 0, 391, 175).size());
  EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize()) << "the frame is fixed-size";

  struct Case {
    const char* name;
    QRect units;
  } const cases[] = {
      {"IDC_IPADDRESS", {20, 96, 105, 15}},  {"IDC_CONNECT", {20, 113, 105, 14}},
      {"IDC_UPGRADE", {20, 130, 105, 14}},   {"IDC_STATUS", {191, 15, 184, 106}},
      {"IDC_PROGRESS", {190, 130, 176, 13}}, {"IDC_UDP_PORT", {209, 24, 68, 14}},
  };
  for (const Case& c : cases) {
    const auto* control = dlg.findChild<QWidget*>(c.name);
    ASSERT_NE(control, nullptr) << c.name;
    const QRect& u = c.units;
    EXPECT_EQ(control->geometry(), units.Rect(u.x(), u.y(), u.width(), u.height())) << c.name;
  }
}

TEST(DialogLayout, AboutBoxHasItsTemplateSizeAndOkButton) {
  CQuorlinDlg owner{RecordTable{}};
  CAboutDlg about(&owner);
  const Units units(about.font());
  EXPECT_EQ(about.size(), units.Rect(0, 0, 235, 55).size());
  const auto* ok = about.findChild<QWidget*>("IDOK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->geometry(), units.Rect(178, 7, 50, 16));
}

}  // namespace
}  // namespace velmar
