/*
 * Creates real CQuorlinDlg windows and judges them from outside, by the Win32 state of their
 * controls, and from inside, by the log, the values read from the controls and the workflow's
 * state. Input goes in as messages or as direct calls to the dialog, and posted messages take
 * effect once the test pumps them. Where a connected window is needed, the loader's answer is
 * handed straight to the dialog after a Connect on loopback. A modal box holds up the call that
 * opens it, so a watch has to be set first; its callback inspects and answers the box while that
 * call is still waiting.
 */
#include "win32/quorlin_dlg.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/commands.h"
#include "res/dialog_templates.h"
#include "res/resource_ids.h"
#include "tests/win32/win32_test_support.h"
#include "win32/code_page.h"
#include "win32/dialog_template.h"
#include "workflow/log_texts.h"

namespace velmar::win32 {
namespace {

using test::PumpFor;
using test::PumpUntil;
using test::RectInParent;
using test::TextOf;
using test::WhenWindowAppears;
using Control = IWorkflowView::Control;

// Lines end in \r\n because an edit box breaks lines at that pair. The same text is compared with
// the box as it stands and, narrowed, with the dialog's own log.
constexpr wchar_t kGreeting[] =
    L"Use this Bootloader Utility to upgrade the firmware of your Tarven Velmar to version: "
    L"2.0.1\r\n"
    L"Release Date: Apr 23, 2018\r\n"
    L"\r\n"
    L"Waiting for instructions...\r\n";
// The address control keeps the first octet in the highest byte: 0x7F is 127 and the lowest byte
// is the final 1.
constexpr DWORD kLoopback = 0x7F000001;  // 127.0.0.1

// The control writes the address through the pointer in lParam. Blank fields read as 0, so the
// result cannot tell an empty field from 0.0.0.0.
DWORD AddressShown(HWND field) {
  DWORD address = 0;
  SendMessageW(field, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
  return address;
}

// Connect on loopback (answers are only heard on an open link), then a version answer.
void ConnectAndHearFromDevice(CQuorlinDlg& dlg) {
  SendMessageW(GetDlgItem(dlg.Window(), IDC_IPADDRESS), IPM_SETADDRESS, 0, kLoopback);
  dlg.OnConnect();
  // An ASSERT returns from the function it stands in, so this helper has to return void, and after
  // a failure here the calling test's body goes on.
  ASSERT_EQ(dlg.AddressValue(), kLoopback) << "nothing but loopback is ever connected";
  // Handing the reply to the dialog directly stands in for a device on the network; it is this
  // answer, not the Connect before it, that the tests rely on for Connected().
  dlg.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0, 0});
  ASSERT_TRUE(dlg.Workflow().Connected());
}

// GoogleTest builds a new fixture for each test, so the window, its log and its workflow start
// afresh and no test sees what another one typed or connected.
class Win32DlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlg_.Create());
    // A short pump lets messages posted during creation be handled before a test looks at the
    // window.
    PumpFor(Dlg(), 20);
  }
  HWND Dlg() const { return dlg_.Window(); }
  HWND Item(int id) const { return GetDlgItem(Dlg(), id); }
  // The first child showing this text.
  HWND ChildShowing(const std::wstring& text) const {
    // Children are walked in Z order, which for a dialog is the order of its template. The text
    // must match exactly, with ampersands doubled as the window stores them.
    for (HWND child = GetWindow(Dlg(), GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      if (TextOf(child) == text) return child;
    }
    return nullptr;
  }
  // The address control is made of four inner edit fields, and one of those holds the keyboard
  // focus. Comparing GetFocus() with the control alone would therefore fail for it, hence the
  // IsChild test.
  bool FocusIn(HWND control) const {
    const HWND focus = GetFocus();
    return focus != nullptr && (focus == control || IsChild(control, focus));
  }

  // An empty record table is enough here: the tests that check Upgrading() show that an upgrade
  // still starts with it.
  CQuorlinDlg dlg_{RecordTable{}};
};

TEST_F(Win32DlgTest, StartsWithDefaultsGreetingAndButtonStates) {
  EXPECT_EQ(TextOf(Dlg()), L"Tarven Velmar Bootloader Utility v2.0.1");
  EXPECT_EQ(TextOf(Dlg(), IDC_CONNECT), L"Connect");
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_CONNECT)));
  EXPECT_EQ(TextOf(Dlg(), IDC_UPGRADE), L"Upgrade Velmar");
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPGRADE)));
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_IPADDRESS)));
  EXPECT_EQ(AddressShown(Item(IDC_IPADDRESS)), 0xC0A80103u);  // 192.168.1.3
  EXPECT_FALSE(dlg_.Workflow().Connected());
  EXPECT_FALSE(dlg_.Workflow().Upgrading());

  // Connect is the default button: Enter anywhere but on another button presses it.
  const LRESULT defaultId = SendMessageW(Dlg(), DM_GETDEFID, 0, 0);
  // DM_GETDEFID answers with two values in one: DC_HASDEFID in the high word if there is a default
  // button, and the button's id in the low word.
  EXPECT_EQ(HIWORD(defaultId), DC_HASDEFID);
  EXPECT_EQ(LOWORD(defaultId), IDC_CONNECT);
  // The button type is a number in the low style bits, not a set of flags: BS_DEFPUSHBUTTON is 1
  // and BS_AUTOCHECKBOX is 3, which share a bit. So the type is masked out and compared whole.
  EXPECT_EQ(GetWindowLongW(Item(IDC_CONNECT), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);

  EXPECT_EQ(TextOf(Dlg(), IDC_STATUS), kGreeting);
  EXPECT_EQ(dlg_.LogText(), Narrow(kGreeting));
  EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), 0);

  // The labels keep their doubled ampersands, which the label shows as one.
  for (const wchar_t* text : {L"- Start Velmar while holding F1 && F2 buttons",
                              L"- Start the Velmar while holding F1 && F3 buttons"}) {
    const HWND label = ChildShowing(text);
    ASSERT_NE(label, nullptr) << Narrow(text);
    EXPECT_TRUE(IsWindowVisible(label));
    // With SS_NOPREFIX the label would draw both ampersands.
    EXPECT_EQ(GetWindowLongW(label, GWL_STYLE) & SS_NOPREFIX, 0);
  }

  EXPECT_TRUE(FocusIn(Item(IDC_IPADDRESS))) << "the first tab stop has the focus";

  // The port row and the Enable box exist, enabled, but nothing ever shows them.
  dlg_.ReadControls();
  EXPECT_EQ(dlg_.AddressValue(), 0xC0A80103u);
  EXPECT_EQ(dlg_.PortValue(), 6234u);
  EXPECT_EQ(dlg_.EnableValue(), 1);
  // IsWindowVisible also asks the parents. The labels above were visible, so the dialog is shown
  // and a false here comes from the control itself.
  EXPECT_FALSE(IsWindowVisible(Item(IDC_UDP_PORT)));
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_UDP_PORT)));
  EXPECT_EQ(TextOf(Dlg(), IDC_UDP_PORT), L"6234");
  EXPECT_FALSE(IsWindowVisible(Item(IDC_ENABLE)));
  EXPECT_EQ(IsDlgButtonChecked(Dlg(), IDC_ENABLE), static_cast<UINT>(BST_CHECKED));
  // IsWindowVisible is false for a null handle too, so without this check a missing label would
  // pass as a hidden one.
  ASSERT_NE(ChildShowing(L"UDP Port"), nullptr);
  EXPECT_FALSE(IsWindowVisible(ChildShowing(L"UDP Port")));
}

TEST_F(Win32DlgTest, HasAFixedModalFrameWithSystemMenuAndTaskBarEntryCentredOnTheScreen) {
  const LONG style = GetWindowLongW(Dlg(), GWL_STYLE);
  const LONG exStyle = GetWindowLongW(Dlg(), GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_VISIBLE);
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME. A plain truth test would accept a window
  // with a border and no title bar.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME);
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
  EXPECT_EQ(GetWindow(Dlg(), GW_OWNER), nullptr);

  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless the structure's size is filled in first.
  monitor.cbSize = sizeof(monitor);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(Dlg(), MONITOR_DEFAULTTONEAREST), &monitor));
  RECT frame{};
  GetWindowRect(Dlg(), &frame);
  // The work area leaves out the task bar, so the centre can differ from that of the whole screen.
  const RECT& work = monitor.rcWork;
  // Halving whole pixels can lose half a pixel on either side, so a difference of 1 is allowed:
  // edges 100 and 501 give 300, not 300.5.
  EXPECT_NEAR((frame.left + frame.right) / 2, (work.left + work.right) / 2, 1);
  EXPECT_NEAR((frame.top + frame.bottom) / 2, (work.top + work.bottom) / 2, 1);

  // 8-point "MS Shell Dlg" at normal weight.
  LOGFONTW font{};
  ASSERT_TRUE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(Dlg(), WM_GETFONT, 0, 0)),
                         sizeof(font), &font));
  // Finding the name at position 0 makes this a prefix test, so "MS Shell Dlg 2" is accepted as
  // well.
  EXPECT_EQ(std::wstring(font.lfFaceName).rfind(L"MS Shell Dlg", 0), 0u) << font.lfFaceName;
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // A negative height means the height of the characters without the leading above them. At 96
  // dpi, 8 points are 8 * 96 / 72 = 10.67 pixels, which MulDiv rounds to 11, so the font should
  // say -11.
  EXPECT_EQ(font.lfHeight, -MulDiv(8, dpi, 72));
  EXPECT_EQ(font.lfWeight, FW_NORMAL);
}

TEST_F(Win32DlgTest, ControlsSitWhereTheirDialogUnitsPutThem) {
  struct Case {
    const wchar_t* label;  // or nullptr for a control with an id
    int id;
    // In dialog units, which depend on the dialog's font, not in pixels.
    int x, y, w, h;
  } const cases[] = {
      {L"Hotspot Mode:", 0, 10, 5, 130, 8},
      {L"Enter IP Address for Velmar:", 0, 10, 85, 120, 8},
      {nullptr, IDC_IPADDRESS, 20, 96, 105, 15},
      {nullptr, IDC_CONNECT, 20, 113, 105, 14},
      {nullptr, IDC_UPGRADE, 20, 130, 105, 14},
      {nullptr, IDC_STATUS, 191, 15, 184, 106},
      {nullptr, IDC_PROGRESS, 190, 130, 176, 13},
      {nullptr, IDC_ENABLE, 285, 25, 37, 10},
      {nullptr, IDC_UDP_PORT, 209, 24, 68, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label != nullptr ? Narrow(c.label) : std::to_string(c.id));
    const HWND control = c.label != nullptr ? ChildShowing(c.label) : Item(c.id);
    ASSERT_NE(control, nullptr);
    // The dialog manager converts the position and the size each on its own.
    RECT expected{c.x, c.y, c.w, c.h};
    // MapDialogRect converts in place, so right and bottom carry the width and height here instead
    // of the far edges. Edges would round differently: with a vertical base unit of 13 pixels, y
    // 113 and height 14 become 184 and 23, together 207, while their sum 127 becomes 206.
    ASSERT_TRUE(MapDialogRect(Dlg(), &expected));
    const RECT actual = RectInParent(control);
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.right - actual.left, expected.right);
    EXPECT_EQ(actual.bottom - actual.top, expected.bottom);
  }
  // With the corner at 0, 0 the converted right and bottom are the client area's size, directly
  // comparable with what GetClientRect returns.
  RECT size{0, 0, 391, 175};
  ASSERT_TRUE(MapDialogRect(Dlg(), &size));
  RECT client{};
  GetClientRect(Dlg(), &client);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);
}

// A label too narrow for its text in the font at hand would wrap and hide its last words.
TEST_F(Win32DlgTest, EveryLabelShowsItsWholeTextOnOneLine) {
  int labels = 0;
  for (HWND child = GetWindow(Dlg(), GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t className[16] = {};
    GetClassNameW(child, className, 16);
    // The buffer takes 15 characters. A longer class name is cut short, which cannot make it equal
    // to "Static".
    if (std::wstring(className) != L"Static") continue;
    ++labels;
    const std::wstring text = TextOf(child);
    HDC dc = GetDC(child);
    // A fresh device context holds the system font, so the label's own font has to be selected or
    // the measured width would be that of another font.
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0)));
    RECT needed{};
    // DT_CALCRECT draws nothing and widens the empty rectangle to fit the text on one line. A
    // doubled ampersand is measured as one, as the label shows it.
    DrawTextW(dc, text.c_str(), -1, &needed, DT_CALCRECT | DT_SINGLELINE);
    // The previous font goes back before the context is released, so the label's font is not left
    // selected in it.
    SelectObject(dc, old);
    ReleaseDC(child, dc);
    RECT client{};
    GetClientRect(child, &client);
    EXPECT_LE(needed.right, client.right) << Narrow(text);
    RECT dialog{};
    GetClientRect(Dlg(), &dialog);
    // A label can be wide enough for its text and still run past the dialog's right edge, where
    // the text would be clipped.
    EXPECT_LE(RectInParent(child).left + needed.right, dialog.right) << Narrow(text) << " inside";
  }
  // Guards the loop itself: if no label were found, the checks above would pass without measuring
  // anything. Twelve is also the number of Static rows in the tab order test below.
  EXPECT_EQ(labels, 12);
}

TEST_F(Win32DlgTest, ControlsComeInTabOrderWithTheirIdsClassesAndStyles) {
  struct Row {
    int id;
    const wchar_t* className;
    bool tabStop;
  };
  // The rows follow the template's order, which is also the order of the Tab key. Adding or moving
  // a control in the template means changing this table.
  const Row rows[] = {
      {IDC_STATIC, L"Static", false},         {IDC_STATIC, L"Static", false},
      {IDC_STATIC, L"Static", false},         {IDC_STATIC, L"Static", false},
      {IDC_STATIC, L"Static", false},         {IDC_STATIC, L"Static", false},
      {IDC_STATIC, L"Static", false},         {IDC_STATIC, L"Static", false},
      {IDC_STATIC, L"Static", false},         {IDC_IPADDRESS, WC_IPADDRESSW, true},
      {IDC_CONNECT, L"Button", true},         {IDC_UPGRADE, L"Button", true},
      {IDC_STATIC, L"Static", false},         {IDC_STATUS, L"Edit", false},
      {IDC_PROGRESS, PROGRESS_CLASSW, false}, {IDC_STATIC, L"Static", false},
      {IDC_ENABLE, L"Button", true},          {IDC_STATIC, L"Static", false},
      {IDC_UDP_PORT, L"Edit", true},
  };
  HWND child = GetWindow(Dlg(), GW_CHILD);
  for (const Row& row : rows) {
    ASSERT_NE(child, nullptr);
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    // The usual IDC_STATIC is -1, but an id kept in 16 bits can come back as 65535. The cast turns
    // either form into -1.
    EXPECT_EQ(static_cast<int16_t>(GetDlgCtrlID(child)), row.id);
    EXPECT_EQ(std::wstring(className), row.className);
    EXPECT_EQ((GetWindowLongW(child, GWL_STYLE) & WS_TABSTOP) != 0, row.tabStop)
        << "control " << row.id;
    child = GetWindow(child, GW_HWNDNEXT);
  }
  // After the last row the walk must have run out of children; a control added at the end would
  // show up here.
  EXPECT_EQ(child, nullptr) << "no control beyond the template's";

  // The log: read-only, multi-line, a vertical scroll bar and no horizontal scrolling.
  const LONG log = GetWindowLongW(Item(IDC_STATUS), GWL_STYLE);
  EXPECT_EQ(log & (ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL),
            ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL);
  // Without ES_AUTOHSCROLL a multi-line edit box wraps long lines, so nothing is hidden to the
  // right of the box.
  EXPECT_EQ(log & (ES_AUTOHSCROLL | WS_HSCROLL), 0);
  EXPECT_EQ(GetWindowLongW(Item(IDC_ENABLE), GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  // A border, which the dialog manager may turn into a sunken edge.
  for (const int id : {IDC_STATUS, IDC_UDP_PORT}) {
    EXPECT_TRUE((GetWindowLongW(Item(id), GWL_STYLE) & WS_BORDER) != 0 ||
                (GetWindowLongW(Item(id), GWL_EXSTYLE) & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)) !=
                    0)
        << "control " << id;
  }
}

// What the template asks of the platform for each kind of row.
TEST(Win32DialogTemplate, EachKindOfControlBecomesItsClassWithItsStyles) {
  struct Case {
    ControlTemplate row;
    const wchar_t* className;
    DWORD required;
    // Bits that must be clear. Some styles can be checked in no other way: an ordinary push
    // button's type is 0, so what marks it is the lack of BS_DEFPUSHBUTTON. Bits in neither mask
    // are left unchecked.
    DWORD excluded;
  } const cases[] = {
      {{ControlKind::Label, IDC_STATIC, nullptr, "a && b", 0, 0, 1, 1, kStyleNone},
       L"Static",
       WS_CHILD | WS_VISIBLE | SS_LEFT,
       SS_NOPREFIX | WS_TABSTOP},
      {{ControlKind::PlainLabel, IDC_STATIC, nullptr, "a & b", 0, 0, 1, 1, kStyleNone},
       L"Static",
       WS_CHILD | WS_VISIBLE | SS_NOPREFIX,
       WS_TABSTOP},
      {{ControlKind::AddressField, 1, nullptr, "", 0, 0, 1, 1, kTabStop},
       WC_IPADDRESSW,
       WS_CHILD | WS_VISIBLE | WS_TABSTOP,
       0},
      {{ControlKind::PushButton, 1, nullptr, "", 0, 0, 1, 1, kTabStop | kDefaultButton},
       L"Button",
       WS_TABSTOP | BS_DEFPUSHBUTTON,
       0},
      {{ControlKind::PushButton, 1, nullptr, "", 0, 0, 1, 1, kTabStop},
       L"Button",
       WS_TABSTOP,
       BS_DEFPUSHBUTTON},
      {{ControlKind::CheckBox, 1, nullptr, "", 0, 0, 1, 1, kTabStop | kHidden},
       L"Button",
       WS_TABSTOP | BS_AUTOCHECKBOX,
       WS_VISIBLE},
      {{ControlKind::Edit, 1, nullptr, "", 0, 0, 1, 1, kTabStop | kHidden},
       L"Edit",
       WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL,
       WS_VISIBLE | ES_MULTILINE},
      {{ControlKind::LogBox, 1, nullptr, "", 0, 0, 1, 1, kStyleNone},
       L"Edit",
       ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_VISIBLE,
       ES_AUTOHSCROLL | WS_HSCROLL | WS_TABSTOP},
      {{ControlKind::ProgressBar, 1, nullptr, "", 0, 0, 1, 1, kStyleNone},
       PROGRESS_CLASSW,
       WS_BORDER | WS_VISIBLE,
       WS_TABSTOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.className));
    // The style is worked out from the row alone, so no window is needed here.
    const auto style = CDialogTemplate::StyleOf(c.row);
    EXPECT_EQ(std::wstring(style.className), c.className);
    EXPECT_EQ(style.style & c.required, c.required);
    EXPECT_EQ(style.style & c.excluded, 0u);
    EXPECT_TRUE(style.style & WS_CHILD);
  }
  // Both windows: a fixed modal frame with the system menu, no minimise or maximise box; only
  // the main window is shown at creation, has a task bar entry and is centred on the screen.
  for (const DialogTemplate* dialog : {&MainDialogTemplate(), &AboutDialogTemplate()}) {
    const DWORD style = CDialogTemplate::DialogStyleOf(*dialog);
    EXPECT_EQ(
        style & (DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU),
        static_cast<DWORD>(DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    // The two templates are told apart by address, which requires MainDialogTemplate() to return a
    // reference to the same object on each call.
    const bool main = dialog == &MainDialogTemplate();
    EXPECT_EQ((style & WS_VISIBLE) != 0, main);
    EXPECT_EQ((style & DS_CENTER) != 0, main);
    EXPECT_EQ((CDialogTemplate::DialogExStyleOf(*dialog) & WS_EX_APPWINDOW) != 0, main);
  }
}

TEST_F(Win32DlgTest, SystemMenuEndsWithAboutAfterASeparatorAndItOpensTheAboutBox) {
  // FALSE gives the window's own copy of the system menu; TRUE would reset the menu and drop the
  // added item.
  HMENU menu = GetSystemMenu(Dlg(), FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = GetMenuItemCount(menu);
  // The separator is read at count - 2, so there must be at least two items.
  ASSERT_GE(count, 2);
  EXPECT_EQ(GetMenuItemID(menu, count - 1), static_cast<UINT>(ID_SYS_ABOUT));
  wchar_t text[64] = {};
  GetMenuStringW(menu, static_cast<UINT>(count - 1), text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), L"&About...");
  MENUITEMINFOW before{};
  before.cbSize = sizeof(before);
  before.fMask = MIIM_FTYPE;
  // TRUE means the item is named by position. A separator has no useful id to look it up by.
  ASSERT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(count - 2), TRUE, &before));
  EXPECT_TRUE(before.fType & MFT_SEPARATOR);

  // Chosen from the menu, the item comes as a system command.
  HWND owner = nullptr;
  std::vector<std::wstring> texts;
  RECT box{};
  LONG exStyle = 0;
  // Set before the command is sent, because the SendMessageW below returns only when the About box
  // has closed. What the test needs is copied out here while the box exists.
  WhenWindowAppears(L"About Tarven Velmar Bootloader Utility", [&](HWND about) {
    ASSERT_NE(about, nullptr);
    owner = GetWindow(about, GW_OWNER);
    for (HWND child = GetWindow(about, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      texts.push_back(TextOf(child));
    }
    GetWindowRect(about, &box);
    exStyle = GetWindowLongW(about, GWL_EXSTYLE);
    // Posted, not sent, so this callback can finish before the box handles the command and closes.
    PostMessageW(about, WM_COMMAND, IDOK, 0);
  });
  SendMessageW(Dlg(), WM_SYSCOMMAND, ID_SYS_ABOUT, 0);
  // The callback refers to locals of this test, so the watch is ended before they go out of scope.
  test::CancelWatch();
  EXPECT_EQ(owner, Dlg());
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"Velmar Bootloader Utility 2.0.1",
                                              L"Upgrades the Velmar over UDP.", L"OK"}));
  EXPECT_FALSE(exStyle & WS_EX_APPWINDOW) << "no task bar entry of its own";
  RECT main{};
  GetWindowRect(Dlg(), &main);
  EXPECT_NEAR((box.left + box.right) / 2, (main.left + main.right) / 2, 1) << "centred over it";
  EXPECT_NEAR((box.top + box.bottom) / 2, (main.top + main.bottom) / 2, 1);
  EXPECT_TRUE(IsWindowVisible(Dlg()));
}

TEST_F(Win32DlgTest, SystemCommandsOpenAboutOnlyForTheAboutId) {
  struct Case {
    // Windows uses the low four bits of a system command for itself, so they have to be masked off
    // before comparing. ID_SYS_ABOUT | 0x3 must open the box just as the plain id does.
    WPARAM command;
    bool opens;
  } const cases[] = {
      {ID_SYS_ABOUT, true}, {ID_SYS_ABOUT | 0x3, true}, {0x20, false}, {0x110, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    bool opened = false;
    WhenWindowAppears(L"About Tarven Velmar Bootloader Utility", [&](HWND about) {
      opened = about != nullptr;
      if (about != nullptr) PostMessageW(about, WM_COMMAND, IDCANCEL, 0);  // Escape
    });
    EXPECT_EQ(dlg_.OnSystemCommand(c.command), c.opens);
    // Pumping before the watch is cancelled leaves time to notice a box that should not have
    // opened.
    PumpFor(Dlg(), 50);
    test::CancelWatch();
    EXPECT_EQ(opened, c.opens);
  }
}

// What came of one exit request: the questions asked, and the box's looks.
struct ExitQuestion {
  // A count rather than a flag, so a question put twice for one request is noticed too.
  int asked = 0;
  std::wstring text;
  HWND owner = nullptr;
  bool yesAndNoOnly = false;
  HICON icon = nullptr;
  int defaultId = 0;  // the button drawn as the default, which Enter presses
};

// Makes one exit request and answers the question it may raise. IDYES and IDNO are given as the
// button's command; IDOK stands for pressing Enter, since the box has no OK button. The request is
// a plain function pointer, so a lambda passed here cannot capture anything.
ExitQuestion RequestExit(void (*request)(HWND), CQuorlinDlg& dlg, int answer) {
  ExitQuestion seen;
  // Taken before the request, which may destroy the window.
  const HWND window = dlg.Window();
  // The watch answers any question, also one that should not have been asked.
  WhenWindowAppears(L"Exit", [&](HWND box) {
    if (box == nullptr) return;
    ++seen.asked;
    seen.text = TextOf(box, 0xFFFF);  // a message box's text control
    seen.owner = GetWindow(box, GW_OWNER);
    seen.yesAndNoOnly = GetDlgItem(box, IDYES) != nullptr && GetDlgItem(box, IDNO) != nullptr &&
                        GetDlgItem(box, IDOK) == nullptr;
    seen.icon = test::BoxIcon(box);
    for (const int id : {IDYES, IDNO}) {
      const LONG_PTR style = GetWindowLongPtrW(GetDlgItem(box, id), GWL_STYLE);
      // Stays 0 if neither button is drawn as the default, which then matches no expected id.
      if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) seen.defaultId = id;
    }
    if (answer == IDOK) {  // Enter, on the button that has the focus
      // The low word is a repeat count of 1 and the next byte is Enter's scan code, 0x1C.
      // GetFocus() sees the focus of its own thread, so this needs the watch to run on the box's
      // thread.
      PostMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 0x001C0001);
    } else {
      PostMessageW(box, WM_COMMAND, answer, 0);
    }
  });
  // If a question comes up, this call does not return until the callback above has answered it.
  request(window);
  PumpFor(window, 50);
  test::CancelWatch();
  return seen;
}

void ExpectTheQuestion(const ExitQuestion& seen, HWND window) {
  EXPECT_EQ(seen.asked, 1);
  EXPECT_EQ(seen.text, L"Confirm Exit?");
  EXPECT_EQ(seen.owner, window);
  EXPECT_TRUE(seen.yesAndNoOnly);
  // LoadIconW returns the same shared handle each time for a system icon, so comparing handles is
  // enough.
  EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_QUESTION));
}

TEST(Win32DlgExit, AsksOnlyWhileConnectedAndClosesOnYes) {
  struct Way {
    const char* name;
    void (*request)(HWND dialog);
  } const ways[] = {
      {"Escape",
       [](HWND d) {
         MSG key{};
         // The thread may have no window with the focus, for instance when another program is in
         // front; the key then goes to the dialog itself.
         key.hwnd = GetFocus() != nullptr ? GetFocus() : d;
         key.message = WM_KEYDOWN;
         key.wParam = VK_ESCAPE;
         key.lParam = 0x00010001;  // one press of the key with scan code 1
         // IsDialogMessageW turns Escape into the command IDCANCEL, the same one the test below
         // sends directly.
         IsDialogMessageW(d, &key);
       }},
      {"close box", [](HWND d) { SendMessageW(d, WM_CLOSE, 0, 0); }},
      {"Close in the system menu", [](HWND d) { SendMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  // One connected window answers No to every way: its worker's stop takes a second at the end.
  CQuorlinDlg connected{RecordTable{}};
  ASSERT_TRUE(connected.Create());
  ConnectAndHearFromDevice(connected);
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // A new window for each way, since an unconnected one closes at the first request.
    CQuorlinDlg idle{RecordTable{}};
    ASSERT_TRUE(idle.Create());
    const HWND idleWindow = idle.Window();
    // The answer would be No if a question did come. A wrong question then shows twice: as a count
    // of 1 and as a window that stays open.
    EXPECT_EQ(RequestExit(way.request, idle, IDNO).asked, 0) << "not connected: no question";
    EXPECT_FALSE(IsWindow(idleWindow)) << "not connected: closed at once";

    ExpectTheQuestion(RequestExit(way.request, connected, IDNO), connected.Window());
    EXPECT_TRUE(IsWindow(connected.Window())) << "No keeps the window";
    EXPECT_TRUE(connected.Workflow().Connected()) << "and leaves the workflow alone";
  }
  // The handle is kept because Yes destroys the window, and the checks that follow still need to
  // name it.
  const HWND window = connected.Window();
  ExpectTheQuestion(RequestExit(ways[0].request, connected, IDYES), window);
  EXPECT_FALSE(IsWindow(window)) << "Yes closes the window";
}

// Yes mid-upgrade would leave the Velmar half-written: there Enter answers No. Otherwise Enter
// answers Yes, as before.
TEST(Win32DlgExit, EnterOnTheQuestionAnswersNoWhileAnUpgradeRuns) {
  for (const bool upgrading : {true, false}) {
    SCOPED_TRACE(upgrading ? "upgrading" : "connected, idle");
    CQuorlinDlg dlg{RecordTable{}};
    ASSERT_TRUE(dlg.Create());
    ConnectAndHearFromDevice(dlg);
    if (upgrading) dlg.OnUpgrade();
    ASSERT_EQ(dlg.Workflow().Upgrading(), upgrading);
    const HWND window = dlg.Window();
    const ExitQuestion seen =
        RequestExit([](HWND d) { SendMessageW(d, WM_COMMAND, IDCANCEL, 0); }, dlg, IDOK);
    ExpectTheQuestion(seen, window);
    EXPECT_EQ(seen.defaultId, upgrading ? IDNO : IDYES);
    // IsWindow returns a BOOL, made a bool here to compare with upgrading. Mid-upgrade the default
    // is No and the window must remain; otherwise the default is Yes and it must be gone.
    EXPECT_EQ(IsWindow(window) != FALSE, upgrading)
        << "Enter answered " << (upgrading ? "No" : "Yes");
  }
}

TEST(Win32DlgModal, ModalRunEndsOnEscapeWhenNotConnected) {
  CQuorlinDlg dlg{RecordTable{}};
  HWND shown = nullptr;
  // DoModal below does not return until the dialog ends, so the key press has to come from a watch
  // on the window's title.
  WhenWindowAppears(L"Tarven Velmar Bootloader Utility v2.0.1", [&](HWND window) {
    shown = window;
    // The key goes where a key press goes, to the focus; the modal loop makes it a command.
    if (window != nullptr) PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  test::CancelWatch();
  // Shows that the window really appeared, and that the run did not return IDCANCEL without one.
  EXPECT_NE(shown, nullptr);
  EXPECT_EQ(dlg.Window(), nullptr) << "the modal run destroys its window";
}

// Writing a log line must not put the last address read back into the field.
TEST_F(Win32DlgTest, AppendLogKeepsAnAddressBeingTyped) {
  const DWORD typed = 0x7F000009;  // 127.0.0.9, not read by any Connect yet
  SendMessageW(Item(IDC_IPADDRESS), IPM_SETADDRESS, 0, typed);
  dlg_.AppendLog("a line");
  dlg_.ClearLog();
  EXPECT_EQ(AddressShown(Item(IDC_IPADDRESS)), typed);
  EXPECT_EQ(TextOf(Dlg(), IDC_STATUS), L"");
}

// The box takes the whole log, past the 32767 characters an edit box takes by default, and
// shows its last line.
TEST_F(Win32DlgTest, LogShowsItsNewestLineHoweverLongItGrows) {
  const std::string line(196, 'x');
  constexpr int kLines = 180;  // 36,000 characters
  for (int i = 0; i < kLines; ++i) dlg_.AppendLog(std::to_string(i) + " " + line);
  dlg_.AppendLog("the newest line");
  PumpFor(Dlg(), 20);
  const HWND log = Item(IDC_STATUS);
  const std::string shown = Narrow(TextOf(log));
  // EXPECT_TRUE keeps a failure readable: EXPECT_EQ would print both texts of some 36,000
  // characters.
  EXPECT_TRUE(shown == dlg_.LogText())
      << "the box holds " << shown.size() << " of " << dlg_.LogText().size() << " characters";
  EXPECT_GT(dlg_.LogText().size(), 32767u + 1000u);

  // With n characters, \n is at n - 1 and \r at n - 2, so the last letter is at n - 3. The log is
  // plain ASCII, so this position is the same in the box's wide text.
  const int newest = static_cast<int>(dlg_.LogText().size()) - 3;  // its last letter
  const LRESULT at = SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(newest), 0);
  ASSERT_NE(at, -1);
  RECT client{};
  GetClientRect(log, &client);
  // The high word is a signed y that is negative for a line scrolled off the top: 0xFFF0 means
  // -16. Without the cast it would read as 65520 and look like a line below the view.
  const int y = static_cast<int16_t>(HIWORD(at));
  EXPECT_GE(y, 0) << "the newest line is above the box's view";
  EXPECT_LT(y, client.bottom) << "the newest line is below the box's view";
}

TEST_F(Win32DlgTest, EnableClickLeavesTheBoxCheckedAndTheFieldsEnabled) {
  CheckDlgButton(Dlg(), IDC_ENABLE, BST_UNCHECKED);  // what the click did to the box
  // Both fields are disabled first, so the checks below hold only if the click's handler enables
  // them again.
  EnableWindow(Item(IDC_UDP_PORT), FALSE);
  EnableWindow(Item(IDC_IPADDRESS), FALSE);
  SendMessageW(Dlg(), WM_COMMAND, MAKEWPARAM(IDC_ENABLE, BN_CLICKED),
               reinterpret_cast<LPARAM>(Item(IDC_ENABLE)));
  EXPECT_EQ(IsDlgButtonChecked(Dlg(), IDC_ENABLE), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(dlg_.EnableValue(), 1);
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_UDP_PORT)));
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_IPADDRESS)));
}

TEST_F(Win32DlgTest, ProgressBarTakesTheLow16BitsOfTheMaximumAsItsRange) {
  struct Case {
    uint32_t position;
    // Each position is above the maximum before it, and a progress bar cuts a position to its
    // current range. Were the position set before the range, 1000 would be cut to 30 and 40000 to
    // 26430. The last case also needs the limit read as unsigned.
    uint16_t maximum;
  } const cases[] = {{7, 30}, {1000, 26430}, {40000, 0xFFFF}};
  for (const Case& c : cases) {
    dlg_.SetProgress(c.position, c.maximum);
    PBRANGE range{};
    // With a pointer in lParam both limits are written to the structure, so the returned limit is
    // not needed.
    SendMessageW(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, c.maximum) << "a 16-bit range is unsigned";
    EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), static_cast<LRESULT>(c.position));
  }
}

TEST_F(Win32DlgTest, WindowAndDragIconsAreTheApplicationIconInBothSizes) {
  const auto big = reinterpret_cast<HICON>(SendMessageW(Dlg(), WM_GETICON, ICON_BIG, 0));
  const auto small = reinterpret_cast<HICON>(SendMessageW(Dlg(), WM_GETICON, ICON_SMALL, 0));
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(big, dlg_.Icon());
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(Dlg(), WM_QUERYDRAGICON, 0, 0)), dlg_.Icon());
  for (const auto& [icon, metric] : {std::pair{big, SM_CXICON}, std::pair{small, SM_CXSMICON}}) {
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(metric));
    // GetIconInfo makes new copies of both bitmaps, which the caller must delete. The icon itself
    // stays with the window.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
}

// Once the device answers, the address field is disabled under the focus; the focus moves on
// to the next tab stop, so a keyboard user is never left with none.
TEST_F(Win32DlgTest, FocusMovesOnToConnectWhenTheAddressFieldIsDisabled) {
  SetFocus(Item(IDC_IPADDRESS));
  ASSERT_TRUE(FocusIn(Item(IDC_IPADDRESS)));
  ConnectAndHearFromDevice(dlg_);
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_IPADDRESS)));
  EXPECT_EQ(GetFocus(), Item(IDC_CONNECT));
  EXPECT_EQ(TextOf(Dlg(), IDC_CONNECT), L"Disconnect");

  // Upgrade disables itself under the focus: the focus goes to the log, not on to
  // Disconnect, where a second Space would end the upgrade. Nothing of the log is selected.
  SetFocus(Item(IDC_UPGRADE));
  dlg_.OnUpgrade();
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPGRADE)));
  EXPECT_EQ(GetFocus(), Item(IDC_STATUS));
  DWORD from = 0, to = 0;
  SendMessageW(Item(IDC_STATUS), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
               reinterpret_cast<LPARAM>(&to));
  // An equal start and end mean a caret with nothing selected.
  EXPECT_EQ(from, to);
}

// A key as the keyboard delivers it: down and up, to the window with the focus, through the
// dialog's own keyboard handling.
void PressKey(HWND dialog, WPARAM key, UINT scanCode) {
  // The low word is a repeat count of 1 and the scan code starts at bit 16: Tab's 0x0F gives
  // 0x000F0001.
  const LPARAM down = 1 | (static_cast<LPARAM>(scanCode) << 16);
  // Bit 30 says the key was down before, bit 31 that it is being released.
  const LPARAM up = down | (1L << 30) | (1L << 31);
  // Posted so that the message passes through the pump's dialog handling; a sent message would go
  // straight to the control, and Tab would not move the focus. Both halves are posted before
  // pumping, so the release goes to the window that had the focus at the press.
  PostMessageW(GetFocus(), WM_KEYDOWN, key, down);
  PostMessageW(GetFocus(), WM_KEYUP, key, up);
  PumpFor(dialog, 100);
}

// Connect, Tab, Space starts an upgrade; a second Space must not press Disconnect. A
// Disconnect pressed on purpose then says what the Velmar is left with.
TEST_F(Win32DlgTest, ASecondSpaceMidUpgradeDoesNotDisconnect) {
  ConnectAndHearFromDevice(dlg_);
  ASSERT_EQ(GetFocus(), Item(IDC_CONNECT));
  PressKey(Dlg(), VK_TAB, 0x0F);
  ASSERT_EQ(GetFocus(), Item(IDC_UPGRADE));
  PressKey(Dlg(), VK_SPACE, 0x39);
  ASSERT_TRUE(dlg_.Workflow().Upgrading()) << dlg_.LogText();
  // After the upgrade starts the focus is on the log, so these presses reach no button.
  PressKey(Dlg(), VK_SPACE, 0x39);
  PressKey(Dlg(), VK_SPACE, 0x39);
  EXPECT_TRUE(dlg_.Workflow().Connected());
  EXPECT_TRUE(dlg_.Workflow().Upgrading());
  EXPECT_EQ(TextOf(Dlg(), IDC_CONNECT), L"Disconnect");
  EXPECT_EQ(dlg_.LogText().find("Device disconnected."), std::string::npos);

  // Clicks the button directly, wherever the focus is.
  SendMessageW(Item(IDC_CONNECT), BM_CLICK, 0, 0);
  EXPECT_TRUE(dlg_.LogText().ends_with(std::string("Device disconnected.\r\n") +
                                       texts::kLeftUnfinished + "\r\n"))
      << dlg_.LogText();
}

// 0.0.0.0 is refused before anything is sent, so the press can be seen in the log safely.
TEST_F(Win32DlgTest, EnterInTheAddressFieldPressesConnect) {
  SendMessageW(Item(IDC_IPADDRESS), IPM_SETADDRESS, 0, 0);
  SetFocus(Item(IDC_IPADDRESS));
  ASSERT_TRUE(FocusIn(Item(IDC_IPADDRESS)));
  MSG key{};
  key.hwnd = GetFocus();
  key.message = WM_KEYDOWN;
  key.wParam = VK_RETURN;
  key.lParam = 0x001C0001;  // one press of the key with Enter's scan code
  // Enter makes IsDialogMessageW ask for the default button's id and send its command, so Connect
  // is pressed although the focus is in the address field.
  EXPECT_TRUE(IsDialogMessageW(Dlg(), &key));
  // The whole log is this one line, so Connect also removed the greeting that was there before.
  EXPECT_EQ(dlg_.LogText(),
            "0.0.0.0 cannot be a Velmar's address: type the address the device answers at.\r\n");
}

TEST_F(Win32DlgTest, ConnectStartsTheProgressTimerWithId2AndTheBarFollowsTheTries) {
  // KillTimer returns FALSE when the window has no timer with that id, which makes it a way to ask
  // whether one is running.
  EXPECT_FALSE(KillTimer(Dlg(), 2)) << "no timer before the first Connect";
  SendMessageW(Item(IDC_IPADDRESS), IPM_SETADDRESS, 0, kLoopback);  // nothing answers there
  SendMessageW(Item(IDC_CONNECT), BM_CLICK, 0, 0);
  ASSERT_EQ(dlg_.AddressValue(), kLoopback);
  const HWND bar = Item(IDC_PROGRESS);
  // Version requests: 30 tries, one every 200 ms.
  EXPECT_TRUE(PumpUntil(Dlg(), [bar] {
    // 30 tries at 200 ms take six seconds, so the bar can be caught on the way. A position of 2 or
    // more shows that it keeps moving after the first try.
    return SendMessageW(bar, PBM_GETRANGE, FALSE, 0) == 30 &&
           SendMessageW(bar, PBM_GETPOS, 0, 0) >= 2;
  }));
  EXPECT_TRUE(KillTimer(Dlg(), 2)) << "the progress timer has id 2";
}

TEST_F(Win32DlgTest, BlankOrImpossibleAddressesAreRefusedWithoutOpeningTheLink) {
  struct Case {
    const char* name;
    bool clear;  // every field left blank, which reads as 0
  } const cases[] = {{"blank fields", true}, {"0.0.0.0 typed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMessageW(Item(IDC_IPADDRESS), c.clear ? IPM_CLEARADDRESS : IPM_SETADDRESS, 0, 0);
    SendMessageW(Item(IDC_CONNECT), BM_CLICK, 0, 0);
    EXPECT_EQ(dlg_.AddressValue(), 0u);
    // The log is compared whole in both passes, so a refusal replaces the line left by the one
    // before instead of adding to it.
    EXPECT_EQ(dlg_.LogText(),
              "0.0.0.0 cannot be a Velmar's address: type the address the device answers at.\r\n");
    EXPECT_EQ(dlg_.Workflow().CurrentStep(), Step::Idle) << "nothing was asked of a device";
    EXPECT_EQ(TextOf(Dlg(), IDC_CONNECT), L"Connect");
  }
}

}  // namespace
}  // namespace velmar::win32
