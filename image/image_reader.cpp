#include "image/image_reader.h"

#include <algorithm>

#include "link/crc16.h"

namespace velmar {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // the build step admits no other character
}

}  // namespace

CImageReader::CImageReader(RecordTable table) : table_(table), image_(kImageWindowSize, 0xFF) {}

uint16_t CImageReader::ReadRecord(uint8_t* dest) {
  const uint32_t row = rowIndex_++;
  if (row >= table_.rowCount) return 0;
  const char* text = table_.rows[row];
  if (text[0] != ':') return 0;
  uint16_t n = 0;
  // Byte 43 of every row is NUL, so at most 21 pairs are taken.
  for (uint32_t i = 1; i + 1 < kRowSize && n < kMaxRecordBytes; i += 2) {
    if (text[i] == '\0' || text[i + 1] == '\0') break;
    dest[n++] = static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
  }
  ++recordsRead_;
  return n;
}

bool CImageReader::Rewind() {
  rowIndex_ = 0;
  recordsRead_ = 0;
  return true;
}

bool CImageReader::Load() {
  rowIndex_ = 0;
  total_ = table_.rowCount;
  return true;
}

void CImageReader::ComputeImageRange(uint32_t& start, uint32_t& length, uint16_t& crc) {
  std::fill(image_.begin(), image_.end(), uint8_t{0xFF});
  rowIndex_ = 0;
  uint32_t minAddress = 0xFFFFFFFF;
  uint32_t maxEnd = 0;
  uint32_t segmentBase = 0;
  uint32_t linearBase = 0;
  uint8_t rec[kMaxRecordBytes];
  while (const uint16_t n = ReadRecord(rec)) {
    // A record shorter than its header reads as zeros, never as stale bytes.
    std::fill(rec + n, rec + kMaxRecordBytes, uint8_t{0});
    switch (rec[3]) {
      case 0x00: {
        // A row shorter than its length byte says contributes only the bytes it holds.
        const uint32_t len = std::min<uint32_t>(rec[0], n > 5 ? n - 5u : 0u);
        const uint32_t hexAddress = ((uint32_t{rec[1]} << 8) | rec[2]) + segmentBase + linearBase;
        const uint32_t mapped = hexAddress | 0x80000000u;
        if (mapped >= kImageLimit) break;
        // Only the bytes inside the flash window are stored and counted, so the range (and the
        // CRC over it) never leaves the window. A record may straddle either edge of it.
        constexpr uint32_t kWindowEnd = kImageWindowBase + kImageWindowSize;
        if (mapped >= kWindowEnd) break;
        const uint32_t end = std::min(mapped + len, kWindowEnd);  // mapped < limit: no overflow
        if (mapped < kImageWindowBase && end <= kImageWindowBase) break;
        const uint32_t first = std::max(mapped, kImageWindowBase);
        minAddress = std::min(minAddress, first);
        maxEnd = std::max(maxEnd, end);
        std::copy(rec + 4 + (first - mapped), rec + 4 + (end - mapped),
                  image_.begin() + (first - kImageWindowBase));
        break;
      }
      case 0x02:
        segmentBase = ((uint32_t{rec[4]} << 8) | rec[5]) * 16;
        linearBase = 0;
        break;
      case 0x04:
        linearBase = ((uint32_t{rec[4]} << 8) | rec[5]) << 16;
        segmentBase = 0;
        break;
      default:  // end of file, 03, 05: both bases back to 0; the walk goes on
        segmentBase = 0;
        linearBase = 0;
        break;
    }
  }
  if (minAddress > maxEnd) {  // no data record in the window: an empty range
    start = kImageWindowBase;
    length = 0;
    crc = 0;
    return;
  }
  start = minAddress & ~3u;
  // The device checks whole words; the window's size is a multiple of 4, so this stays inside.
  const uint32_t end = (maxEnd + 3u) & ~3u;
  length = end - start;
  crc = ComputeCrc16(image_.data() + (start - kImageWindowBase), length);
}

}  // namespace velmar
