#include "image/hex_line_checker.h"

#include <array>
#include <cstdio>

#include "image/image_reader.h"
#include "image/intel_hex.h"

namespace velmar {
namespace {

constexpr size_t kMaxLineLength = kRowSize - 1;  // a row keeps its terminating NUL
constexpr size_t kRecordOverhead = 5;            // length, address (2), type, checksum

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

std::optional<std::string> CHexLineChecker::Check(std::string_view line) {
  if (line.empty()) return "empty line";
  if (line[0] != ':') return "line does not start with ':'";
  // A second file appended to a release, or a second end-of-file record, is nothing we stream.
  if (sawEnd_) return "record after the end-of-file record";
  if (line.size() > kMaxLineLength) {
    return "line longer than " + std::to_string(kMaxLineLength) + " characters";
  }
  for (size_t i = 1; i < line.size(); ++i) {
    if (HexDigitValue(line[i]) < 0) {
      return "non-hex character at column " + std::to_string(i + 1);
    }
  }
  const std::string_view digits = line.substr(1);
  if (digits.size() % 2 != 0) return "odd number of hex digits";

  std::array<uint8_t, kMaxLineLength / 2> rec{};
  const size_t n = digits.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    rec[i] =
        static_cast<uint8_t>(HexDigitValue(digits[2 * i]) << 4 | HexDigitValue(digits[2 * i + 1]));
  }
  if (n < kRecordOverhead) return "record shorter than 5 bytes";
  const uint32_t length = rec[0];
  if (length != n - kRecordOverhead) {
    return "length byte says " + std::to_string(length) + " data bytes, line holds " +
           std::to_string(n - kRecordOverhead);
  }
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
  const uint8_t expected = static_cast<uint8_t>(-sum);
  if (rec[n - 1] != expected) {
    return "checksum " + Hex(rec[n - 1], 2) + ", expected " + Hex(expected, 2);
  }

  const uint8_t type = rec[3];
  switch (type) {
    case 0x00: {
      sawData_ = true;
      const uint32_t mapped = base_.Of((uint32_t{rec[1]} << 8) | rec[2]) | 0x80000000u;
      // The configuration area is streamed to the device but lies outside the checked image.
      if (mapped >= kImageLimit) return std::nullopt;
      if (mapped < kImageWindowBase) {
        return "data at " + Hex(mapped, 8) + " below the image window";
      }
      const uint32_t windowEnd = kImageWindowBase + kImageWindowSize;
      if (mapped >= windowEnd || mapped + length > windowEnd) {
        return "data at " + Hex(mapped, 8) + " beyond the image window";
      }
      if (length > 0) sawImageData_ = true;
      // The device keeps the AND of both writes and the image the later one: where they differ
      // such a file fails its verification at best, after the device was erased. The same
      // bytes written twice are harmless.
      if (written_.empty()) {
        written_.resize(kImageWindowSize / 8);
        values_.resize(kImageWindowSize);
      }
      for (uint32_t k = 0; k < length; ++k) {
        const uint32_t i = mapped - kImageWindowBase + k;
        const uint8_t byte = rec[4 + k];
        uint8_t& bits = written_[i / 8];
        const uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
        if ((bits & bit) && (values_[i] & byte) != byte) {
          return "data at " + Hex(kImageWindowBase + i, 8) + " written by an earlier record too";
        }
        bits |= bit;
        values_[i] = byte;
      }
      return std::nullopt;
    }
    case 0x02:
    case 0x04:
      // The base comes from the first two data bytes; any other length is a broken record.
      if (length != 2) return "address record with " + std::to_string(length) + " data bytes";
      base_.Apply(rec.data());
      return std::nullopt;
    case 0x01:
      sawEnd_ = true;
      base_.Apply(rec.data());
      return std::nullopt;
    case 0x03:
    case 0x05:
      base_.Apply(rec.data());
      return std::nullopt;
    default:
      return "unknown record type " + Hex(type, 2);
  }
}

}  // namespace velmar
