/*
 * Both conversions size the result at one output unit per input unit, fill it in a single call and
 * trim it to the count reported, so a failed call gives an empty string.
 */
#pragma once
// The program's texts are single-byte strings in code page 1252; the window functions take
// UTF-16. These convert between the two.
#include <windows.h>

#include <string>
#include <string_view>

namespace velmar::win32 {

inline constexpr UINT kLogCodePage = 1252;

inline std::wstring Widen(std::string_view text) {
  // MultiByteToWideChar fails on a zero length, so empty text returns early.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(static_cast<size_t>(size), L'\0');
  const int written = MultiByteToWideChar(kLogCodePage, 0, text.data(), size, wide.data(), size);
  wide.resize(static_cast<size_t>(written > 0 ? written : 0));
  return wide;
}

inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::string narrow(static_cast<size_t>(size), '\0');
  const int written = WideCharToMultiByte(kLogCodePage, 0, text.data(), size, narrow.data(), size,
                                          nullptr, nullptr);
  narrow.resize(static_cast<size_t>(written > 0 ? written : 0));
  return narrow;
}

// A window's whole text.
inline std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // The extra unit holds the terminating zero, which the copied count leaves out: a 5-character
  // text gets 6 units and is trimmed back to 5.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
  return text;
}

}  // namespace velmar::win32
