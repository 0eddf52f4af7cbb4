#include "image/image_reader.h"

#include <algorithm>
#include <atomic>

#include "image/intel_hex.h"
#include "link/crc16.h"

namespace velmar {
namespace {

std::atomic<uint64_t> gRangeComputations{0};

}  // namespace

CImageReader::CImageReader(RecordTable table) : table_(table) {}

uint16_t CImageReader::ReadRecord(uint8_t* dest) {
  const uint32_t row = rowIndex_++;
  if (row >= table_.rowCount) return 0;
  const char* text = table_.rows[row];
  if (text[0] != ':') return 0;
  ++recordsRead_;
  return DecodeRow(text, dest);
}

uint16_t CImageReader::DecodeRow(const char* text, uint8_t* dest) {
  if (text[0] != ':') return 0;
  uint16_t n = 0;
  // Byte 43 of every row is NUL, so at most 21 pairs are taken.
  for (uint32_t i = 1; i + 1 < kRowSize && n < kMaxRecordBytes; i += 2) {
    if (text[i] == '\0' || text[i + 1] == '\0') break;
    // The build step admits no other character; one would read as 0, never as garbage.
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    dest[n++] = static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
  }
  return n;
}

void CImageReader::Seek(uint32_t row) {
  rowIndex_ = row;
  recordsRead_ = row;
}

uint16_t CImageReader::BaseRecordAt(uint32_t row, uint8_t* dest) const {
  // A linear base of 0 leaves both bases clear, as the stream's start and an end of file do.
  static constexpr uint8_t kClear[7] = {0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA};
  const uint8_t* base = kClear;
  uint8_t last[kMaxRecordBytes];
  uint8_t rec[kMaxRecordBytes];
  for (uint32_t i = 0; i < row && i < table_.rowCount; ++i) {
    const uint16_t n = DecodeRow(table_.rows[i], rec);
    if (n < 4 || rec[3] == 0x00) continue;
    if ((rec[3] == 0x02 || rec[3] == 0x04) && n >= 7) {
      std::copy(rec, rec + 7, last);
      base = last;
    } else {
      base = kClear;
    }
  }
  std::copy(base, base + 7, dest);
  return 7;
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
  gRangeComputations.fetch_add(1, std::memory_order_relaxed);
  image_.assign(kImageWindowSize, uint8_t{0xFF});
  rowIndex_ = 0;
  uint32_t minAddress = 0xFFFFFFFF;
  uint32_t maxEnd = 0;
  CHexAddressBase base;
  uint8_t rec[kMaxRecordBytes];
  while (const uint16_t n = ReadRecord(rec)) {
    // A record shorter than its header reads as zeros, never as stale bytes.
    std::fill(rec + n, rec + kMaxRecordBytes, uint8_t{0});
    if (rec[3] != 0x00) {
      base.Apply(rec);  // end of file, 03 and 05 clear both bases; the walk goes on
      continue;
    }
    // A row shorter than its length byte says contributes only the bytes it holds.
    const uint32_t len = std::min<uint32_t>(rec[0], n > 5 ? n - 5u : 0u);
    const uint32_t mapped = base.Of((uint32_t{rec[1]} << 8) | rec[2]) | 0x80000000u;
    // Only the bytes inside the flash window are stored and counted, so the range (and the
    // CRC over it) never leaves the window. A record may straddle either edge of it.
    constexpr uint32_t kWindowEnd = kImageWindowBase + kImageWindowSize;
    if (mapped >= kImageLimit || mapped >= kWindowEnd) continue;
    const uint32_t end = std::min(mapped + len, kWindowEnd);  // mapped < limit: no overflow
    if (mapped < kImageWindowBase && end <= kImageWindowBase) continue;
    const uint32_t first = std::max(mapped, kImageWindowBase);
    minAddress = std::min(minAddress, first);
    maxEnd = std::max(maxEnd, end);
    std::copy(rec + 4 + (first - mapped), rec + 4 + (end - mapped),
              image_.begin() + (first - kImageWindowBase));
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

ImageRange ImageRangeOf(RecordTable table) {
  ImageRange range;
  CImageReader(table).ComputeImageRange(range.start, range.length, range.crc);
  return range;
}

uint64_t ImageRangeComputations() {
  return gRangeComputations.load(std::memory_order_relaxed);
}

}  // namespace velmar
