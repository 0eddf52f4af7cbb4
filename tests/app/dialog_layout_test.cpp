/*
 * Checks the dialog layout from its arithmetic up to the painted pixels. The first tests feed the
 * static helpers of CDialogLayout with tables of cases; the next build real windows and compare
 * their geometry with rectangles that Units works out separately from the window's font, so an
 * error in the layout code cannot hide in the expected values. The last test grabs a picture of
 * the shown window and looks for the log box's frame on all four sides. The tests share no state,
 * and their dialog-unit literals must follow the templates.
 */
#include "app/dialog_layout.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPlainTextEdit>
#include <QWidget>
#include <cmath>

#include "app/about_dlg.h"
#include "app/quorlin_dlg.h"
#include "tests/app/gui_test_support.h"

namespace velmar {
namespace {

TEST(DialogLayout, MulDivRoundsHalvesAwayFromZero) {
  // Halves go away from zero on both sides: 2*7/4 is 3.5 and gives 4, -3.5 gives -4. Below a half
  // the value drops: 5*13/8 is 8.125 and gives 8.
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
  // Pairs are taken from the left: in "a&&&b" the first two ampersands become one and the third is
  // a mark that vanishes. An ampersand with nothing after it marks no letter and stays.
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
  // Width and height are rounded by themselves, not derived from rounded edges. With x = 7 and y =
  // 13, the address field's 20, 96, 105, 15 becomes 35, 156, 184 (from 183.75) and 24 (from
  // 24.375).
  QRect Rect(int l, int t, int w, int h) const {
    return {static_cast<int>(std::lround(l * x / 4)), static_cast<int>(std::lround(t * y / 8)),
            static_cast<int>(std::lround(w * x / 4)), static_cast<int>(std::lround(h * y / 8))};
  }
};

TEST(DialogLayout, MainWindowControlsSitAtTheirDialogUnitRectangles) {
  CQuorlinDlg dlg{RecordTable{}};
  const Units units(dlg.font());
  // Without usable font metrics the expected rectangles would collapse towards nothing and prove
  // little, so the test stops here.
  ASSERT_GT(units.x, 3);
  EXPECT_EQ(dlg.size(), units.Rect(0, 0, 391, 175).size());
  EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize()) << "the frame is fixed-size";

  struct Case {
    const char* name;
    // Dialog units, not pixels; the QRect merely carries the four numbers.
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
    // The hidden port field is compared too, so hidden controls must be laid out like visible
    // ones.
    EXPECT_EQ(control->geometry(), units.Rect(u.x(), u.y(), u.width(), u.height())) << c.name;
  }
}

TEST(DialogLayout, AboutBoxHasItsTemplateSizeAndOkButton) {
  CQuorlinDlg owner{RecordTable{}};
  // Declared after its owner and so destroyed before it.
  CAboutDlg about(&owner);
  const Units units(about.font());
  EXPECT_EQ(about.size(), units.Rect(0, 0, 235, 55).size());
  const auto* ok = about.findChild<QWidget*>("IDOK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->geometry(), units.Rect(178, 7, 50, 16));
}

// The first and last row and column must each start on a whole device pixel, and the rectangle may
// only shrink. At ratio 1.5 that means even coordinates: column 655 would start at 982.5, while
// 654 starts at 981. At 1.25 and 1.75 it means multiples of 4, so 334 moves to 336 and 655 to 652.
// The large rectangle is the log box's, 191, 15, 184, 106 in dialog units, at x = 7 and y = 13.
TEST(DialogLayout, FrameLinesMoveInwardsOntoWholeDevicePixels) {
  struct Case {
    QRect rect;
    double ratio;
    QRect expected;
  } const cases[] = {
      {{334, 24, 322, 172}, 1.0, {334, 24, 322, 172}},  // whole ratios leave a rect alone
      {{334, 24, 322, 172}, 2.0, {334, 24, 322, 172}},
      {{334, 24, 322, 172}, 1.5, {334, 24, 321, 171}},   // last row and column 655, 195 -> 654, 194
      {{335, 25, 10, 10}, 1.5, {336, 26, 9, 9}},         // first ones move right and down
      {{334, 24, 322, 172}, 1.25, {336, 24, 317, 169}},  // lines on multiples of 4
      {{334, 24, 322, 172}, 1.75, {336, 24, 317, 169}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CDialogLayout::SnapFrameToDevicePixels(c.rect, c.ratio), c.expected) << c.ratio;
  }
}

// ctest also runs this at QT_SCALE_FACTOR 1.25, 1.5 and 1.75.
TEST(DialogLayoutScaled, TheLogBoxShowsItsWholeFrameInsideTheWindow) {
  CQuorlinDlg dlg{RecordTable{}};
  dlg.show();
  const double ratio = dlg.devicePixelRatioF();
  // Fails when the requested scale did not take effect; otherwise a scaled run would silently
  // repeat the unscaled one.
  EXPECT_DOUBLE_EQ(ratio, qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble());
  const auto* log = dlg.findChild<QPlainTextEdit*>("IDC_STATUS");
  ASSERT_NE(log, nullptr);
  const QRect box = log->geometry();
  EXPECT_TRUE(dlg.rect().contains(box)) << "inside the client area";

  // The box in the picture's device pixels, from its first to its last row and column.
  const QImage picture = dlg.grab().toImage();
  // Rounds outwards, so partly covered device pixels count as the box's. QRect's right() and
  // bottom() name the last pixel inside, hence the + 1 before scaling and the - 1 after. At 1.5,
  // columns 334 to 654 become 501 to 982.
  const int left = static_cast<int>(std::floor(box.left() * ratio));
  const int top = static_cast<int>(std::floor(box.top() * ratio));
  const int right = static_cast<int>(std::ceil((box.right() + 1) * ratio)) - 1;
  const int bottom = static_cast<int>(std::ceil((box.bottom() + 1) * ratio)) - 1;
  ASSERT_TRUE(picture.rect().contains(QRect(QPoint(left, top), QPoint(right, bottom))));

  // The frame's colour is the darkest of the left side's outer two pixels.
  const auto gray = [&](int x, int y) { return qGray(picture.pixel(x, y)); };
  const int middleY = (top + bottom) / 2;
  // A smaller gray value is darker, so the minimum finds the line in whichever of the two pixels
  // it was painted.
  const int frame = std::min(gray(left, middleY), gray(left + 1, middleY));
  // Two pixels further left lies outside the box. If that were as dark as the sample, the counts
  // below would accept plain background as frame.
  ASSERT_LT(frame, gray(left - 2, middleY)) << "the frame stands out from the window";

  // Each side shows that colour in its outer two pixels along its whole length, corners aside.
  const auto framed = [&](int x, int y) { return gray(x, y) <= frame; };
  int missing[4] = {0, 0, 0, 0};  // left, top, right, bottom
  for (int y = top + 3; y <= bottom - 3; ++y) {
    // Adds 1 for a row where neither outer pixel is dark enough, so a failure tells how much of a
    // side is missing.
    missing[0] += !framed(left, y) && !framed(left + 1, y);
    missing[2] += !framed(right, y) && !framed(right - 1, y);
  }
  for (int x = left + 3; x <= right - 3; ++x) {
    missing[1] += !framed(x, top) && !framed(x, top + 1);
    missing[3] += !framed(x, bottom) && !framed(x, bottom - 1);
  }
  EXPECT_EQ(missing[0], 0) << "left";
  EXPECT_EQ(missing[1], 0) << "top";
  EXPECT_EQ(missing[2], 0) << "right";
  EXPECT_EQ(missing[3], 0) << "bottom";
}

}  // namespace
}  // namespace velmar
