/*
 * Replays a table of HEX records frame by frame, so the flash contents left by a run of frames can
 * be rebuilt. The constructor cuts the data records into pieces, indexed by frame; Write then lays
 * the pieces of frames `from` up to, not including, `to` over a caller's buffer, and also builds
 * the full image.
 */
#include "tools/upgrade/stream_layout.h"

#include <algorithm>

#include "engine/loader_engine.h"
#include "image/intel_hex.h"

namespace velmar {

CStreamLayout::CStreamLayout(RecordTable table) : range_(ImageRangeOf(table)) {
  // The same placement as the image's own range: data records inside the flash window and
  // below the configuration limit, clipped at the window's edges.
  constexpr uint32_t kWindowEnd = kImageWindowBase + kImageWindowSize;
  const uint32_t frames =
      (table.rowCount + CLoaderEngine::kRecordsPerFrame - 1) / CLoaderEngine::kRecordsPerFrame;
  CImageReader reader(table);
  CHexAddressBase base;
  uint8_t rec[kMaxRecordBytes];
  uint32_t end = range_.start;
  prefixEnd_.push_back(end);
  for (uint32_t frame = 0; frame < frames; ++frame) {
    firstPiece_.push_back(static_cast<uint32_t>(pieces_.size()));
    const uint32_t frameStart = end;
    for (uint32_t i = 0; i < CLoaderEngine::kRecordsPerFrame; ++i) {
      const uint16_t n = reader.ReadRecord(rec);
      if (n == 0) continue;
      // The buffer is reused: without this, a short record would show the previous one's bytes.
      std::fill(rec + n, rec + kMaxRecordBytes, uint8_t{0});
      if (rec[3] != 0x00) {
        base.Apply(rec);
        continue;
      }
      // Five bytes are not data: four of header, one checksum. A length byte of 16 with n = 15
      // gives 10.
      const uint32_t len = std::min<uint32_t>(rec[0], n > 5 ? n - 5u : 0u);
      const uint32_t mapped = base.Of((uint32_t{rec[1]} << 8) | rec[2]) | 0x80000000u;
      if (mapped >= kImageLimit || mapped >= kWindowEnd) continue;
      const uint32_t last = std::min(mapped + len, kWindowEnd);
      if (last <= kImageWindowBase) continue;
      const uint32_t first = std::max(mapped, kImageWindowBase);
      if (first >= last) continue;
      // Compared with the end before this frame, so disorder inside one frame does not count.
      if (first < frameStart) ascending_ = false;
      pieces_.push_back({first - range_.start, static_cast<uint32_t>(bytes_.size()), last - first});
      bytes_.insert(bytes_.end(), rec + 4 + (first - mapped), rec + 4 + (last - mapped));
      end = std::max(end, last);
    }
    prefixEnd_.push_back(end);
  }
  // A closing entry, so firstPiece_[to] is valid for the last frame too.
  firstPiece_.push_back(static_cast<uint32_t>(pieces_.size()));
  image_.assign(range_.length, 0xFF);
  Write(0, frames, image_);
}

void CStreamLayout::Write(uint32_t from, uint32_t to, std::vector<uint8_t>& flash) const {
  to = std::min(to, Frames());
  if (from >= to) return;
  for (uint32_t p = firstPiece_[from]; p < firstPiece_[to]; ++p) {
    const Piece& piece = pieces_[p];
    // ANDed, as programming flash only clears bits: 0xF0 over 0x3C leaves 0x30. `flash` must span
    // the whole range.
    for (uint32_t i = 0; i < piece.length; ++i)
      flash[piece.offset + i] &= bytes_[piece.byteIndex + i];
  }
}

}  // namespace velmar
