/*
 * Turns regions into Intel HEX text by skipping unwritten bytes and cutting each written run into
 * data records. The current upper address half is carried across regions, so an address record
 * appears only when that half changes. The text is built in memory first, and the file function
 * writes it out in one go.
 */
#include "tools/sim/hex_writer.h"

#include <fstream>
#include <span>

namespace velmar::sim {
namespace {

constexpr uint32_t kLineBytes = 16;

void AppendRecord(std::string& out, uint8_t type, uint16_t address, std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  uint8_t sum = 0;
  auto put = [&](uint8_t b) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
    sum = static_cast<uint8_t>(sum + b);
  };
  out += ':';
  put(static_cast<uint8_t>(data.size()));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address & 0xFF));
  put(type);
  for (uint8_t b : data) put(b);
  // The checksum makes all the record's bytes sum to 0 modulo 256: the end record sums to 1, so it
  // closes with FF.
  put(static_cast<uint8_t>(-sum));
  out += '\n';
}

}  // namespace

std::string FormatIntelHex(const std::vector<HexRegion>& regions) {
  std::string out;
  // No 04 record has been written yet, so the first line always gets one.
  uint32_t upper = UINT32_MAX;
  for (const HexRegion& region : regions) {
    const size_t size = region.bytes.size();
    size_t i = 0;
    while (i < size) {
      if (!region.written[i]) {
        ++i;
        continue;
      }
      const uint32_t address = region.base + static_cast<uint32_t>(i);
      // A line stops at the next 16-byte boundary, so it never crosses 64 KiB either.
      size_t end = i + 1;
      // At address 0x1D000005 the line may hold 16 - 5 = 11 bytes, and the next one starts
      // aligned.
      const size_t lineEnd = i + (kLineBytes - address % kLineBytes);
      while (end < size && end < lineEnd && region.written[end]) ++end;
      if (address >> 16 != upper) {
        upper = address >> 16;
        const uint8_t value[] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
        AppendRecord(out, 0x04, 0, value);
      }
      AppendRecord(out, 0x00, static_cast<uint16_t>(address & 0xFFFF),
                   std::span(region.bytes).subspan(i, end - i));
      i = end;
    }
  }
  AppendRecord(out, 0x01, 0, {});
  return out;
}

bool WriteIntelHexFile(const std::string& path, const std::vector<HexRegion>& regions) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file << FormatIntelHex(regions);
  // Flushing before the test lets a write error that buffering had hidden, such as a full disk,
  // reach the caller.
  return static_cast<bool>(file.flush());
}

}  // namespace velmar::sim
