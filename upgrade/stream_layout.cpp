#include "upgrade/stream_layout.h"

#include <algorithm>

#include "engine/loader_engine.h"
#include "image/intel_hex.h"
#include "link/crc16.h"

namespace velmar {

CStreamLayout::CStreamLayout(RecordTable table) : CStreamLayout(table, ImageRangeOf(table)) {}

CStreamLayout::CStreamLayout(RecordTable table, const ImageRange& range) : range_(range) {
  // The same placement as the image's own range: data records inside the flash window and
  // below the configuration limit, clipped at the window's edges.
  constexpr uint32_t kWindowEnd = kImageWindowBase + kImageWindowSize;
  constexpr uint64_t kConfigEnd = uint64_t{kImageLimit} + 0x10000;  // the configuration area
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
    bool outside = false;
    std::vector<ConfigRun> config;
    Span written{UINT32_MAX, 0};
    for (uint32_t i = 0; i < CLoaderEngine::kRecordsPerFrame; ++i) {
      const uint16_t n = reader.ReadRecord(rec);
      if (n == 0) continue;
      std::fill(rec + n, rec + kMaxRecordBytes, uint8_t{0});
      if (rec[3] != 0x00) {
        base.Apply(rec);
        continue;
      }
      const uint32_t len = std::min<uint32_t>(rec[0], n > 5 ? n - 5u : 0u);
      const uint32_t mapped = base.Of((uint32_t{rec[1]} << 8) | rec[2]) | 0x80000000u;
      if (len > 0 && (mapped < kImageWindowBase || uint64_t{mapped} + len > kWindowEnd ||
                      uint64_t{mapped} + len > kImageLimit))
        outside = true;
      if (len > 0 && mapped >= kImageLimit && uint64_t{mapped} + len <= kConfigEnd) {
        // Runs that follow on from each other are asked as one.
        if (config.empty() || config.back().address + config.back().bytes.size() != mapped)
          config.push_back({mapped, {}});
        config.back().bytes.insert(config.back().bytes.end(), rec + 4, rec + 4 + len);
      }
      if (mapped >= kImageLimit || mapped >= kWindowEnd) continue;
      const uint32_t last = std::min(mapped + len, kWindowEnd);
      if (last <= kImageWindowBase) continue;
      const uint32_t first = std::max(mapped, kImageWindowBase);
      if (first >= last) continue;
      if (first < frameStart) ascending_ = false;
      pieces_.push_back({first - range_.start, static_cast<uint32_t>(bytes_.size()), last - first});
      written.lo = std::min(written.lo, first - range_.start);
      written.hi = std::max(written.hi, last - range_.start);
      bytes_.insert(bytes_.end(), rec + 4 + (first - mapped), rec + 4 + (last - mapped));
      end = std::max(end, last);
    }
    prefixEnd_.push_back(end);
    outside_.push_back(outside);
    configRuns_.push_back(std::move(config));
    written_.push_back(written.lo < written.hi ? written : Span{0, 0});
  }
  firstPiece_.push_back(static_cast<uint32_t>(pieces_.size()));
  image_.assign(range_.length, 0xFF);
  Write(0, frames, image_);

  // The CRC is linear: crc(a, m) = crc(a, zeros of m's length) ^ crc(0, m). The range as k
  // frames leave it is the image's prefix and then 0xFF, so its CRC comes from two running
  // CRCs and a shift of the register by the number of 0xFF bytes.
  std::array<uint16_t, 16> one{};
  for (int j = 0; j < 16; ++j) {
    const uint8_t zero = 0;
    one[j] = ComputeCrc16(&zero, 1, static_cast<uint16_t>(1u << j));
  }
  zeros_.push_back(one);
  for (uint32_t span = 1; span < range_.length; span *= 2) {
    std::array<uint16_t, 16> twice{};
    for (int j = 0; j < 16; ++j) twice[j] = Apply(zeros_.back(), zeros_.back()[j]);
    zeros_.push_back(twice);
  }
  prefixCrc_.assign(frames + 1, 0);
  erasedCrc_.assign(frames + 1, 0);
  const std::vector<uint8_t> erased(range_.length, 0xFF);
  for (uint32_t k = 1; k <= frames; ++k) {
    const uint32_t from = prefixEnd_[k - 1] - range_.start;
    prefixCrc_[k] =
        ComputeCrc16(image_.data() + from, prefixEnd_[k] - prefixEnd_[k - 1], prefixCrc_[k - 1]);
  }
  for (uint32_t k = frames + 1; k-- > 0;) {
    const uint32_t tail = RangeEnd() - prefixEnd_[k];
    const uint32_t after = k < frames ? RangeEnd() - prefixEnd_[k + 1] : 0;
    const uint16_t before = k < frames ? erasedCrc_[k + 1] : 0;
    // 0xFF bytes all alike: the longer run is the shorter one's CRC going on over more.
    erasedCrc_[k] = ComputeCrc16(erased.data(), tail - after, before);
  }
}

uint16_t CStreamLayout::Apply(const std::array<uint16_t, 16>& matrix, uint16_t value) {
  uint16_t out = 0;
  for (int j = 0; j < 16; ++j)
    if ((value >> j) & 1) out ^= matrix[j];
  return out;
}

uint16_t CStreamLayout::PrefixRangeCrc(uint32_t k) const {
  uint16_t crc = prefixCrc_[k];
  for (uint32_t n = RangeEnd() - prefixEnd_[k], i = 0; n != 0; n >>= 1, ++i)
    if ((n & 1) != 0) crc = Apply(zeros_[i], crc);
  return crc ^ erasedCrc_[k];
}

CStreamLayout::Span CStreamLayout::Written(uint32_t from, uint32_t to) const {
  Span span{UINT32_MAX, 0};
  for (uint32_t k = from; k < std::min(to, Frames()); ++k) {
    if (written_[k].lo == written_[k].hi) continue;
    span.lo = std::min(span.lo, written_[k].lo);
    span.hi = std::max(span.hi, written_[k].hi);
  }
  return span.lo < span.hi ? span : Span{0, 0};
}

uint16_t CStreamLayout::PrefixSpanCrc(uint32_t k, uint32_t lo, uint32_t hi) const {
  const uint32_t held = std::clamp(prefixEnd_[k] - range_.start, lo, hi);
  const uint16_t crc = ComputeCrc16(image_.data() + lo, held - lo);
  const std::vector<uint8_t> erased(hi - held, 0xFF);
  return ComputeCrc16(erased.data(), hi - held, crc);
}

uint32_t CStreamLayout::NextOutside(uint32_t from) const {
  while (from < Frames() && !outside_[from]) ++from;
  return std::min(from, Frames());
}

void CStreamLayout::Write(uint32_t from, uint32_t to, std::vector<uint8_t>& flash) const {
  to = std::min(to, Frames());
  if (from >= to) return;
  for (uint32_t p = firstPiece_[from]; p < firstPiece_[to]; ++p) {
    const Piece& piece = pieces_[p];
    for (uint32_t i = 0; i < piece.length; ++i)
      flash[piece.offset + i] &= bytes_[piece.byteIndex + i];
  }
}

const CStreamLayout& CSharedLayout::Layout() {
  std::call_once(built_,
                 [this] { layout_ = std::make_unique<const CStreamLayout>(table_, range_); });
  return *layout_;
}

}  // namespace velmar
