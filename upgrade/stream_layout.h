#pragma once
// The image frame by frame as the engine streams it (eleven rows a frame): which bytes of the
// image range each frame writes. Checkpoints and resumes compare the device's CRCs with it.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "image/image_reader.h"
#include "image/record_table.h"

namespace velmar {

class CStreamLayout {
 public:
  explicit CStreamLayout(RecordTable table);
  // With the table's range laid out already (ImageRangeOf(table)).
  CStreamLayout(RecordTable table, const ImageRange& range);

  uint32_t Frames() const { return static_cast<uint32_t>(firstPiece_.size() - 1); }
  const ImageRange& Range() const { return range_; }
  uint32_t RangeEnd() const { return range_.start + range_.length; }
  // Every frame writes at or above the end of what the frames before it wrote, so the first k
  // frames fill a range of their own: [Range().start, PrefixEnd(k)).
  bool Ascending() const { return ascending_; }
  // The end (mapped) of what frames [0, k) write in the range; Range().start when nothing.
  uint32_t PrefixEnd(uint32_t k) const { return prefixEnd_[k]; }
  // Whether frame k writes anywhere the range's CRC cannot see (the configuration words, or
  // data outside the flash window): only its own answer says the device took it.
  bool WritesOutside(uint32_t k) const { return k < Frames() && outside_[k]; }
  // The first frame at or after `from` that writes outside the range; Frames() when none.
  uint32_t NextOutside(uint32_t from) const;
  // What frame k writes in the configuration area, as runs of bytes at their mapped address:
  // a CRC request of such a run asks the device whether it took them.
  struct ConfigRun {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  const std::vector<ConfigRun>& ConfigRuns(uint32_t k) const { return configRuns_[k]; }
  // Writes frames [from, to) into `flash` (the range's bytes) the way the device's flash takes
  // them: a bit once cleared stays cleared, and a frame written twice changes nothing.
  void Write(uint32_t from, uint32_t to, std::vector<uint8_t>& flash) const;
  // The range's bytes as the whole image leaves them, 0xFF where it writes nothing.
  const std::vector<uint8_t>& Image() const { return image_; }
  // The CRC of the range as frames [0, k) leave it, without walking the range: the image up
  // to PrefixEnd(k), then 0xFF. Ascending() releases only.
  uint16_t PrefixRangeCrc(uint32_t k) const;
  // The CRC of the whole range as the image leaves it (any release: all frames written).
  uint16_t ImageCrc() const { return PrefixRangeCrc(Frames()); }

  // Offsets from Range().start: what frames [from, to) write inside the range lies in
  // [lo, hi); lo == hi when they write nothing there.
  struct Span {
    uint32_t lo;
    uint32_t hi;
  };
  Span Written(uint32_t from, uint32_t to) const;
  // The CRC of offsets [lo, hi) of the range as frames [0, k) leave it: the image below
  // PrefixEnd(k), 0xFF from there on. Ascending() releases only.
  uint16_t PrefixSpanCrc(uint32_t k, uint32_t lo, uint32_t hi) const;

 private:
  static uint16_t Apply(const std::array<uint16_t, 16>& matrix, uint16_t value);

  struct Piece {
    uint32_t offset;     // from Range().start
    uint32_t byteIndex;  // into bytes_
    uint32_t length;
  };
  ImageRange range_;
  std::vector<uint32_t> firstPiece_;  // per frame, and one past the last
  std::vector<Piece> pieces_;
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> prefixEnd_;                 // Frames() + 1 entries
  std::vector<bool> outside_;                       // per frame: writes outside the range
  std::vector<std::vector<ConfigRun>> configRuns_;  // per frame
  std::vector<Span> written_;                       // per frame: what it writes inside the range
  std::vector<uint8_t> image_;
  bool ascending_ = true;
  std::vector<uint16_t> prefixCrc_;  // CRC of the image up to PrefixEnd(k)
  std::vector<uint16_t> erasedCrc_;  // CRC of the 0xFF bytes from PrefixEnd(k) to the range's end
  // The register after 2^i zero bytes, as a 16x16 bit matrix (column j: bit j's image).
  std::vector<std::array<uint16_t, 16>> zeros_;
};

// One firmware's range and layout for all the runs of a fleet: the range laid out once, the
// layout built by the first run that needs one; both only read after that, from any thread.
class CSharedLayout {
 public:
  explicit CSharedLayout(RecordTable table) : table_(table), range_(ImageRangeOf(table)) {}
  CSharedLayout(const CSharedLayout&) = delete;
  CSharedLayout& operator=(const CSharedLayout&) = delete;

  RecordTable Table() const { return table_; }
  const ImageRange& Range() const { return range_; }
  const CStreamLayout& Layout();

 private:
  RecordTable table_;
  ImageRange range_;
  std::once_flag built_;
  std::unique_ptr<const CStreamLayout> layout_;
};

}  // namespace velmar
