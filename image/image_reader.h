#pragma once
// Walks the record table one record at a time, keeps the counters the progress bar shows,
// and lays the table's data records into an image of the device's program flash.
#include <cstdint>
#include <vector>

#include "image/record_table.h"

namespace velmar {

inline constexpr uint32_t kImageWindowBase = 0x9D000000;  // mapped address of image byte 0
inline constexpr uint32_t kImageWindowSize = 0x500000;    // 5 MiB of program flash
inline constexpr uint32_t kImageLimit = 0x9FC00000;  // configuration area: streamed, not checked
inline constexpr uint16_t kMaxRecordBytes = 21;      // length, address, type, 16 data, checksum

// Where the image lies in the device's flash and the CRC-16 of it: what the device is asked to
// check after programming.
struct ImageRange {
  uint32_t start = 0;   // mapped address, a multiple of 4
  uint32_t length = 0;  // bytes, a multiple of 4
  uint16_t crc = 0;
};

class CImageReader {
 public:
  explicit CImageReader(RecordTable table);

  // Decodes the row at the row index into dest (room for 21 bytes) and moves on; the index
  // advances on every call. 0 means no record: past the end, or a row not starting with ':'.
  uint16_t ReadRecord(uint8_t* dest);
  bool Rewind();  // row index 0, records read 0
  bool Load();    // row index 0, total := row count
  // Row index and records read := row: a stream picked up there, as if the rows before it
  // had been read.
  void Seek(uint32_t row);
  // Where the reader stands, to come back to after reading ahead.
  struct Mark {
    uint32_t row;
    uint32_t read;
  };
  Mark Where() const { return {rowIndex_, recordsRead_}; }
  void Return(Mark mark) {
    rowIndex_ = mark.row;
    recordsRead_ = mark.read;
  }
  // The address-base record in force at `row` (the last 02 or 04 record before it) into dest,
  // or a 04 record of 0 when there is none or a later record cleared it. Returns its 7 bytes;
  // the row index does not move.
  uint16_t BaseRecordAt(uint32_t row, uint8_t* dest) const;

  // Start (mapped, rounded down to 4), length and CRC-16 of the flash range the image's data
  // records occupy below the configuration limit. It moves the row index: the walk starts at
  // row 0 and leaves the index past the end, so a stream in progress on this reader is over.
  void ComputeImageRange(uint32_t& start, uint32_t& length, uint16_t& crc);

  uint32_t Total() const { return total_; }
  uint32_t RecordsRead() const { return recordsRead_; }
  uint32_t RowIndex() const { return rowIndex_; }
  uint32_t RowCount() const { return table_.rowCount; }
  RecordTable Table() const { return table_; }
  // The image as the last ComputeImageRange laid it out, byte 0 at kImageWindowBase.
  const std::vector<uint8_t>& Image() const { return image_; }

 private:
  // One row decoded into dest (room for 21 bytes); 0 for a row not starting with ':'.
  static uint16_t DecodeRow(const char* text, uint8_t* dest);

  RecordTable table_;
  uint32_t total_ = 0;
  uint32_t recordsRead_ = 0;
  uint32_t rowIndex_ = 0;
  // Allocated at the first computation, not with the reader: a fleet holds one reader per
  // device, and 5 MiB each before any of them is asked for its range.
  std::vector<uint8_t> image_;
};

// The figures alone, from a reader of their own: nobody's row index moves.
ImageRange ImageRangeOf(RecordTable table);

// Ranges laid out so far in this process. Each costs a 5 MiB image and a walk of the table, so a
// fleet lays its firmware's out once for all its devices; its tests count them here.
uint64_t ImageRangeComputations();

}  // namespace velmar
