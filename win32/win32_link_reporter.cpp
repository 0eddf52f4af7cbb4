/*
 * Shows an error text in a modal box with an OK button, titled by the caller or, for an empty
 * title, after the running executable.
 */
#include "win32/win32_link_reporter.h"

#include <windows.h>

#include <string>

#include "win32/code_page.h"

namespace velmar::win32 {

std::string CWin32LinkReporter::DefaultTitle() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length);
  name = name.substr(name.find_last_of(L"\\/") + 1);  // npos + 1 is 0: the whole name
  // Only the last dot counts: C:\bin\tool.v2.exe gives tool.v2, and a name without one stays
  // whole.
  if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
  return Narrow(name);
}

void CWin32LinkReporter::ShowError(std::string_view text, std::string_view title) {
  const std::wstring caption = Widen(title.empty() ? DefaultTitle() : std::string(title));
  MessageBoxW(nullptr, Widen(text).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace velmar::win32
