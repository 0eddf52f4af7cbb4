#pragma once
// The one way velmar-upgrade reads a number from its arguments, an address file or a range.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmar {

// The whole of `text` as a decimal number: digits only, no sign, no spaces, no base prefix;
// nothing for anything else or for a number beyond uint32_t.
inline std::optional<uint32_t> ParseDecimal(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace velmar
