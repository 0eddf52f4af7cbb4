/*
 * Opens the link's real error box and examines it while it is up. ShowError does not return until
 * the box is closed, so a watch is armed first; its callback runs inside the box's modal loop,
 * copies what it sees into locals and presses OK. The expectations are checked once ShowError has
 * returned.
 */
#include "win32/win32_link_reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/win32/win32_test_support.h"
#include "win32/quorlin_dlg.h"

namespace velmar::win32 {
namespace {

using test::TextOf;
using test::WhenWindowAppears;

// The link's errors come in an unowned OK box with the error icon, so the main window stays
// usable while it is up.
TEST(Win32LinkReporter, ShowsAnUnownedErrorBoxTitledByTheLinkOrByTheProgram) {
  struct Case {
    const char* text;
    const char* title;
    const wchar_t* caption;
  } const cases[] = {
      {"Socket creation failed!", "Socket Error", L"Socket Error"},
      {"Failed to set the receive time out!", "", L"velmar_win32_tests"},
  };
  // The dialog is there so that the callback can see whether it stays enabled under the box.
  CQuorlinDlg dlg{RecordTable{}};
  ASSERT_TRUE(dlg.Create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool shown = false;
    std::wstring text;
    HWND owner = nullptr;
    bool okOnly = false;
    HICON icon = nullptr;
    bool windowUsable = false;
    WhenWindowAppears(c.caption, [&](HWND box) {
      if (box == nullptr) return;
      shown = true;
      text = TextOf(box, 0xFFFF);  // a message box's text control
      owner = GetWindow(box, GW_OWNER);
      okOnly = GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDCANCEL) == nullptr &&
               GetDlgItem(box, IDNO) == nullptr;
      icon = test::BoxIcon(box);
      windowUsable = IsWindowEnabled(dlg.Window()) != FALSE;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    CWin32LinkReporter().ShowError(c.text, c.title);
    // If no box came up, the watch is still armed and holds references to this round's locals, so
    // it has to end here.
    test::CancelWatch();
    EXPECT_TRUE(shown);
    EXPECT_EQ(text, std::wstring(c.text, c.text + std::string(c.text).size()));
    EXPECT_EQ(owner, nullptr);
    EXPECT_TRUE(okOnly);
    // System icons are shared, so loading the same one again gives an equal handle.
    EXPECT_EQ(icon, LoadIconW(nullptr, IDI_ERROR));
    EXPECT_TRUE(windowUsable) << "the main window is not disabled under the box";
  }
}

}  // namespace
}  // namespace velmar::win32
