// Reads the running window from another process, as a screen reader would, so a script that
// drives it with keys can see what a person sees:
//   velmar_win32_probe state   address=127.0.0.1, connect=Connect, upgrade=disabled, focus=1025
//   velmar_win32_probe log     the status log's text, bytes as the box holds them
// Exit code 1 when no main window is open.
#include <windows.h>
// Needs windows.h first.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "res/resource_ids.h"
#include "win32/code_page.h"

namespace {

using velmar::win32::Narrow;

// WM_GETTEXT crosses processes; a window busy for a moment (its worker stopping) still answers.
std::string TextOf(HWND window) {
  wchar_t buffer[65536] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, 65536, reinterpret_cast<LPARAM>(buffer), SMTO_NORMAL,
                           5000, &copied)) {
    return "?";
  }
  return Narrow(std::wstring_view(buffer, copied));
}

// The address field's four fields, left to right.
std::string AddressOf(HWND field) {
  std::vector<std::pair<LONG, HWND>> parts;
  for (HWND part = GetWindow(field, GW_CHILD); part != nullptr;
       part = GetWindow(part, GW_HWNDNEXT)) {
    RECT rect{};
    GetWindowRect(part, &rect);
    parts.emplace_back(rect.left, part);
  }
  std::sort(parts.begin(), parts.end());
  std::string address;
  for (const auto& [left, part] : parts) {
    if (!address.empty()) address += '.';
    address += TextOf(part);
  }
  return address;
}

// The control that has the keyboard focus, by id; a field of the address counts as the address.
int FocusOf(HWND dialog) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) ||
      info.hwndFocus == nullptr) {
    return 0;
  }
  HWND focus = info.hwndFocus;
  while (focus != nullptr && GetParent(focus) != dialog) focus = GetParent(focus);
  return focus != nullptr ? GetDlgCtrlID(focus) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const HWND dialog = FindWindowW(L"#32770", L"Tarven Velmar Bootloader Utility v2.0.1");
  if (dialog == nullptr) return 1;
  const std::string what = argc > 1 ? argv[1] : "state";
  if (what == "log") {
    _setmode(_fileno(stdout), _O_BINARY);  // the log's CR LF as they are
    const std::string log = TextOf(GetDlgItem(dialog, IDC_STATUS));
    std::fwrite(log.data(), 1, log.size(), stdout);
    return 0;
  }
  std::printf("address=%s, connect=%s, upgrade=%s, focus=%d\n",
              AddressOf(GetDlgItem(dialog, IDC_IPADDRESS)).c_str(),
              TextOf(GetDlgItem(dialog, IDC_CONNECT)).c_str(),
              IsWindowEnabled(GetDlgItem(dialog, IDC_UPGRADE)) ? "enabled" : "disabled",
              FocusOf(dialog));
  return 0;
}
