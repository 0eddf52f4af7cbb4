/*
 * Makes HEX records, record tables and a reference CRC for the tests, and hands out the release's
 * image. The text form of a record is printed from its byte form, so both carry the same checksum.
 * The image is computed on first use and then shared.
 */
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>

#include "image/image_reader.h"

namespace velmar::test {

std::vector<uint8_t> RecordBytes(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size() + 5);
  bytes.push_back(static_cast<uint8_t>(data.size()));
  bytes.push_back(static_cast<uint8_t>(address >> 8));
  bytes.push_back(static_cast<uint8_t>(address & 0xFF));
  bytes.push_back(type);
  for (uint8_t b : data) bytes.push_back(b);
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // The two's complement makes the whole record sum to 0: an end record's 00 00 00 01 sums to 1,
  // so its checksum is 0xFF.
  bytes.push_back(static_cast<uint8_t>(-sum));
  return bytes;
}

std::string Record(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  std::string line = ":";
  char pair[3];
  for (uint8_t b : RecordBytes(type, address, std::move(data))) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    line += pair;
  }
  return line;
}

std::string LinearAddress(uint16_t upper) {
  return Record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

uint16_t ReferenceCrc16(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint16_t>(byte << 8);
    // For the single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts,
    // and the eighth pushes the bit out and leaves 0x1021.
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Table() hands out a pointer into rows_, so this object must outlive the tables taken from it.
TestRows::TestRows(const std::vector<std::string>& lines)
    : rows_(std::make_unique<RecordRow[]>(lines.size())),
      count_(static_cast<uint32_t>(lines.size())) {
  // make_unique zero-fills the rows, and copying at most kRowSize - 1 characters keeps a
  // terminating zero in each.
  for (size_t i = 0; i < lines.size(); ++i)
    std::copy_n(lines[i].begin(), std::min<size_t>(lines[i].size(), kRowSize - 1), rows_[i]);
}

const std::vector<uint8_t>& ReleaseImage() {
  static const std::vector<uint8_t> image = [] {
    CImageReader reader(ReleaseTable());
    uint32_t start = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
    reader.ComputeImageRange(start, length, crc);
    return reader.Image();
  }();
  return image;
}

bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports this function and the one in Windows does not. The module is loaded in
  // every process, so no LoadLibrary is needed.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace velmar::test
