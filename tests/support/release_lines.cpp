/*
 * Turns the release's record table into text rows, and reshapes them so that the configuration's
 * base record opens a frame of kRowsPerFrame rows. ConfigurationBaseRow finds that record by
 * decoding rows with RowBytes; the data rows before it are then split, walking backwards, until
 * its index is a multiple of 11.
 */
#include "tests/support/release_lines.h"

#include <algorithm>
#include <cstddef>

#include "image/record_table.h"
#include "tests/support/test_support.h"

namespace velmar::test {

Lines ReleaseLines() {
  const RecordTable table = ReleaseTable();
  Lines lines;
  for (uint32_t i = 0; i < table.rowCount; ++i) lines.emplace_back(table.rows[i]);
  return lines;
}

Bytes RowBytes(const std::string& line) {
  Bytes b;
  for (size_t i = 1; i + 1 < line.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  return b;
}

size_t ConfigurationBaseRow(const Lines& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const Bytes b = RowBytes(lines[i]);
    // The mask drops the top three bits, so 0x9FC0 and 0x1FC0 both match. Without such a row the
    // result is lines.size().
    if (b.size() >= 6 && b[3] == 0x04 && ((b[4] << 8 | b[5]) & 0x1FFF) >= 0x1FC0) return i;
  }
  return lines.size();
}

Lines ReleaseWithALastFrameOfConfigurationOnly() {
  Lines lines = ReleaseLines();
  size_t base = ConfigurationBaseRow(lines);
  // With the base at row 25, 25 % 11 is 3, so 8 more rows are needed before it; at row 22 none
  // are.
  size_t missing = (kRowsPerFrame - base % kRowsPerFrame) % kRowsPerFrame;
  size_t row = base;
  while (missing > 0) {
    --row;
    const Bytes b = RowBytes(lines[row]);
    const size_t length = b[0];
    // Cutting a row into n pieces adds n - 1 rows, hence missing + 1. A row gives at most one
    // piece per data byte; what is still missing comes from the row before it.
    const size_t pieces = std::min<size_t>(missing + 1, length);
    Lines split;
    for (size_t p = 0, from = 0; p < pieces; ++p) {
      const size_t to = length * (p + 1) / pieces;
      split.push_back(Record(0x00, static_cast<uint16_t>((b[1] << 8 | b[2]) + from),
                             Bytes(b.begin() + 4 + static_cast<ptrdiff_t>(from),
                                   b.begin() + 4 + static_cast<ptrdiff_t>(to))));
      from = to;
    }
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(row));
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(row), split.begin(), split.end());
    missing -= pieces - 1;
  }
  return lines;
}

}  // namespace velmar::test
