#include "win32/quorlin_dlg.h"

#include <commctrl.h>

#include "res/dialog_templates.h"
#include "res/resource_ids.h"
#include "win32/about_dlg.h"
#include "win32/code_page.h"
#include "win32/dialog_template.h"
#include "win32/label_fit.h"
#include "workflow/log_texts.h"

namespace velmar::win32 {
namespace {

HICON LoadAppIcon(int sizeMetricX, int sizeMetricY) {
  // Shared icons belong to the module and are never destroyed by hand.
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP),
                                       IMAGE_ICON, GetSystemMetrics(sizeMetricX),
                                       GetSystemMetrics(sizeMetricY), LR_SHARED));
}

}  // namespace

CQuorlinDlg::CQuorlinDlg(RecordTable table)
    : icon_(LoadAppIcon(SM_CXICON, SM_CYICON)),
      smallIcon_(LoadAppIcon(SM_CXSMICON, SM_CYSMICON)),
      engine_(table, SystemClock(), link_),
      workflow_(*this, engine_, sink_) {}

// A window still open (one made by Create) goes first; then the engine's destructor stops its
// worker before the sink and the reporter go.
CQuorlinDlg::~CQuorlinDlg() {
  if (window_ != nullptr) DestroyWindow(window_);
}

INT_PTR CQuorlinDlg::DoModal(HWND owner) {
  modal_ = true;
  const CDialogTemplate dialogTemplate(MainDialogTemplate());
  return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate.Get(), owner,
                                 &CQuorlinDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

bool CQuorlinDlg::Create(HWND owner) {
  modal_ = false;
  const CDialogTemplate dialogTemplate(MainDialogTemplate());
  return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate.Get(), owner,
                                    &CQuorlinDlg::DialogProc,
                                    reinterpret_cast<LPARAM>(this)) != nullptr;
}

INT_PTR CALLBACK CQuorlinDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    reinterpret_cast<CQuorlinDlg*>(lParam)->window_ = window;
  }
  auto* self = reinterpret_cast<CQuorlinDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;  // the messages before WM_INITDIALOG
  const INT_PTR result = self->HandleMessage(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    self->window_ = nullptr;
  }
  return result;
}

INT_PTR CQuorlinDlg::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;  // the focus was not set: the dialog manager puts it on the first tab stop
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_SYSCOMMAND:
      return OnSystemCommand(wParam) ? TRUE : FALSE;
    case WM_PAINT:
      return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon_);
    case WM_TIMER:
      OnProgressTimer(static_cast<int>(wParam));
      return FALSE;  // and the platform's default timer handling
    case WM_LOADER_REPLY: {
      const auto copy = CWin32LoaderSink::TakeReply(lParam);  // freed when the handler returns
      OnLoaderReply(static_cast<uint8_t>(wParam), copy != nullptr ? *copy : std::vector<uint8_t>{});
      return TRUE;
    }
    case WM_LOADER_NOREPLY:
      OnLoaderNoReply(static_cast<uint8_t>(wParam));
      return TRUE;
    case WM_DESTROY:
      OnDestroy();
      return TRUE;
    default:
      return FALSE;
  }
}

void CQuorlinDlg::OnInitDialog() {
  address_ = GetDlgItem(window_, IDC_IPADDRESS);
  port_ = GetDlgItem(window_, IDC_UDP_PORT);
  connect_ = GetDlgItem(window_, IDC_CONNECT);
  upgrade_ = GetDlgItem(window_, IDC_UPGRADE);
  log_ = GetDlgItem(window_, IDC_STATUS);
  progress_ = GetDlgItem(window_, IDC_PROGRESS);
  enable_ = GetDlgItem(window_, IDC_ENABLE);
  FitLabelsToText(window_);
  sink_.Attach(window_);
  // An edit box takes 32767 characters unless told otherwise; the log may grow past that.
  SendMessageW(log_, EM_SETLIMITTEXT, 0, 0);
  SendMessageW(window_, DM_SETDEFID, IDC_CONNECT, 0);

  WriteControls();
  AddAboutItem();
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  SetStartupDefaults();
}

void CQuorlinDlg::AddAboutItem() {
  HMENU systemMenu = GetSystemMenu(window_, FALSE);
  if (systemMenu == nullptr) return;
  wchar_t text[64] = {};
  if (LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUT_MENU, text, 64) <= 0) return;
  AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(systemMenu, MF_STRING, ID_SYS_ABOUT, text);
}

void CQuorlinDlg::OnCommand(int id, int notification) {
  if (id == IDCANCEL) {
    OnExitRequest();  // Escape, the close box and Close in the system menu
    return;
  }
  if (notification != BN_CLICKED) return;
  switch (id) {
    case IDC_CONNECT:
      OnConnect();
      break;
    case IDC_UPGRADE:
      OnUpgrade();
      break;
    case IDC_ENABLE:
      OnEnableClicked();
      break;
    default:
      break;
  }
}

bool CQuorlinDlg::OnSystemCommand(WPARAM command) {
  if ((command & 0xFFF0) != ID_SYS_ABOUT) return false;
  CAboutDlg about;
  about.DoModal(window_);
  return true;
}

bool CQuorlinDlg::OnPaint() {
  if (!IsIconic(window_)) return false;
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window_, &paint);
  SendMessageW(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  GetClientRect(window_, &client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon_);
  EndPaint(window_, &paint);
  return true;
}

// Replies still queued for the window would take their blocks with them when it goes.
void CQuorlinDlg::OnDestroy() {
  sink_.Detach();
  MSG queued{};
  while (PeekMessageW(&queued, window_, WM_LOADER_REPLY, WM_LOADER_REPLY, PM_REMOVE)) {
    CWin32LoaderSink::TakeReply(queued.lParam);
  }
}

void CQuorlinDlg::Close(INT_PTR result) {
  if (modal_) {
    EndDialog(window_, result);
  } else {
    DestroyWindow(window_);
  }
}

void CQuorlinDlg::ReadControls() {
  // The log box is read-only: its text is the log text last written.
  enableValue_ = IsDlgButtonChecked(window_, IDC_ENABLE) == BST_CHECKED ? 1 : 0;
  DWORD address = 0;
  SendMessageW(address_, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
  addressValue_ = address;  // a blank field reads as 0
  BOOL isNumber = FALSE;
  portValue_ = GetDlgItemInt(window_, IDC_UDP_PORT, &isNumber, FALSE);
}

void CQuorlinDlg::WriteControls() {
  SetWindowTextW(log_, Widen(logText_).c_str());
  ShowLogEnd();
  CheckDlgButton(window_, IDC_ENABLE, enableValue_ != 0 ? BST_CHECKED : BST_UNCHECKED);
  SendMessageW(address_, IPM_SETADDRESS, 0, static_cast<LPARAM>(addressValue_));
  SetDlgItemInt(window_, IDC_UDP_PORT, portValue_, FALSE);
}

void CQuorlinDlg::SetStartupDefaults() {
  enableValue_ = 1;
  EnableWindow(address_, TRUE);
  EnableWindow(port_, TRUE);
  addressValue_ = kDefaultAddress;
  portValue_ = kDefaultPort;
  WriteControls();
  workflow_.OnStartup();
}

// The log operations touch the log box only: rewriting the other controls here would throw
// away an address the user is typing. The box always scrolls to its newest line.
void CQuorlinDlg::AppendLog(std::string_view line) {
  std::string added(line);
  added += "\r\n";
  logText_ += added;
  const int end = GetWindowTextLengthW(log_);
  SendMessageW(log_, EM_SETSEL, end, end);
  SendMessageW(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Widen(added).c_str()));
  ShowLogEnd();
}

void CQuorlinDlg::ClearLog() {
  logText_.clear();
  SetWindowTextW(log_, L"");
  ShowLogEnd();
}

void CQuorlinDlg::ShowLogEnd() {
  const int end = GetWindowTextLengthW(log_);
  SendMessageW(log_, EM_SETSEL, end, end);
  SendMessageW(log_, EM_SCROLLCARET, 0, 0);
}

HWND CQuorlinDlg::ControlWindow(Control control) const {
  switch (control) {
    case Control::Connect:
      return connect_;
    case Control::Upgrade:
      return upgrade_;
    case Control::Address:
      return address_;
  }
  return nullptr;
}

void CQuorlinDlg::EnableControl(Control control, bool enabled) {
  HWND target = ControlWindow(control);
  // A disabled control cannot keep the keyboard focus: hand it to the next tab stop rather
  // than leave the window with no focus at all. Upgrade goes off as an upgrade starts, and its
  // next stop is Disconnect, where a second Space would end the upgrade: its focus goes to the
  // read-only log, which takes Space without acting on it.
  const HWND focus = GetFocus();
  if (!enabled && (focus == target || IsChild(target, focus))) {
    const HWND next =
        control == Control::Upgrade ? log_ : GetNextDlgTabItem(window_, target, FALSE);
    if (next != nullptr && next != target) {
      SendMessageW(window_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(next), TRUE);
    }
    if (next == log_) ShowLogEnd();  // the move selected the whole log
  }
  EnableWindow(target, enabled ? TRUE : FALSE);
}

bool CQuorlinDlg::IsControlEnabled(Control control) {
  return IsWindowEnabled(ControlWindow(control)) != FALSE;
}

void CQuorlinDlg::SetConnectLabel(std::string_view label) {
  SetWindowTextW(connect_, Widen(label).c_str());
}

void CQuorlinDlg::SetProgress(uint32_t position, uint16_t maximum) {
  SendMessageW(progress_, PBM_SETRANGE, 0, MAKELPARAM(0, maximum));
  SendMessageW(progress_, PBM_SETPOS, position, 0);
}

void CQuorlinDlg::StartProgressTimer(int id, int periodMs) {
  SetTimer(window_, static_cast<UINT_PTR>(id), static_cast<UINT>(periodMs), nullptr);
}

void CQuorlinDlg::OnEnableClicked() {
  ReadControls();
  enableValue_ = 1;
  EnableWindow(address_, TRUE);
  EnableWindow(port_, TRUE);
  WriteControls();
}

void CQuorlinDlg::OnExitRequest() {
  // Yes mid-upgrade leaves the Velmar erased and partly written: Enter then keeps it going.
  const UINT defaultButton = workflow_.Upgrading() ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
  if (workflow_.Connected() && MessageBoxW(window_, L"Confirm Exit?", L"Exit",
                                           MB_YESNO | MB_ICONQUESTION | defaultButton) != IDYES) {
    return;
  }
  Close(IDCANCEL);
}

}  // namespace velmar::win32
