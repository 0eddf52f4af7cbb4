// Feeds the release build step's line checks arbitrary text, line by line, and re-checks
// every accepted line by hand: a line that passes must be a whole, well-summed record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/hex_line_checker.h"
#include "image/intel_hex.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void RequireWellFormed(std::string_view line) {
  Require(line.size() >= 11 && line[0] == ':' && line.size() % 2 == 1);
  uint8_t sum = 0;
  size_t bytes = 0;
  int first = -1;
  for (size_t i = 1; i < line.size(); i += 2) {
    const int hi = velmar::HexDigitValue(line[i]);
    const int lo = velmar::HexDigitValue(line[i + 1]);
    Require(hi >= 0 && lo >= 0);
    const int value = hi << 4 | lo;
    if (first < 0) first = value;
    sum = static_cast<uint8_t>(sum + value);
    ++bytes;
  }
  Require(sum == 0);
  Require(static_cast<size_t>(first) + 5 == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velmar::CHexLineChecker checker;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!checker.Check(line).has_value()) RequireWellFormed(line);
    start = end + 1;
  }
  return 0;
}
