/*
 * Checks the row-by-row reading of CImageReader: ReadRecord decodes the hex digits of the next row
 * into the caller's buffer and returns the byte count. The tests follow three counters through the
 * calls: the row index, which moves on every call, the records read, and the total, which Load
 * sets. A return of zero can mean the end of the table, a row without a colon or a row with
 * nothing after it, so the counters are checked along with it.
 */
#include "image/image_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

namespace velmar {
namespace {

// Colon plus 21 bytes of two digits each: length, two address bytes, type, 16 data bytes and
// checksum.
constexpr char kData43[] = ":10000000e8ffbd271400bfaf1000b0af2180a000f3";
constexpr char kData43Upper[] = ":10000000E8FFBD271400BFAF1000B0AF2180A000F3";
// Occurs in none of the expected rows, so a byte that still holds it was not written.
constexpr uint8_t kSentinel = 0xA5;

struct DecodeCase {
  const char* name;
  const char* row;
  std::vector<uint8_t> bytes;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadRecordDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ReadRecordDecodes, OneRowIntoItsBytesAndCountsIt) {
  // Zeroed first, so the copy of at most kRowSize - 1 characters is always terminated.
  RecordRow rows[1] = {};
  std::strncpy(rows[0], GetParam().row, kRowSize - 1);
  CImageReader reader({rows, 1});
  // Four bytes more than the largest record, so a write past the end lands in the buffer and is
  // seen by the sentinel check.
  uint8_t dest[kMaxRecordBytes + 4];
  std::memset(dest, kSentinel, sizeof dest);

  const uint16_t n = reader.ReadRecord(dest);

  ASSERT_EQ(n, GetParam().bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(dest, dest + n), GetParam().bytes);
  for (size_t i = n; i < sizeof dest; ++i) EXPECT_EQ(dest[i], kSentinel) << "byte " << i;
  // Holds for the row with only a colon too: it yields zero bytes but counts as a record.
  EXPECT_EQ(reader.RecordsRead(), 1u);
  EXPECT_EQ(reader.RowIndex(), 1u);
}

const std::vector<uint8_t> kData43Bytes = {0x10, 0x00, 0x00, 0x00, 0xe8, 0xff, 0xbd,
                                           0x27, 0x14, 0x00, 0xbf, 0xaf, 0x10, 0x00,
                                           0xb0, 0xaf, 0x21, 0x80, 0xa0, 0x00, 0xf3};

// The checksum comes back as the last byte and is not verified here: the row ending in EE decodes
// like the one ending in FF.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadRecordDecodes,
    ::testing::Values(
        DecodeCase{"EndOfFile", ":00000001FF", {0x00, 0x00, 0x00, 0x01, 0xFF}},
        DecodeCase{"ExtendedLinear", ":020000040000fa", {0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA}},
        DecodeCase{"FullRowOf43Characters", kData43, kData43Bytes},
        DecodeCase{"UpperCaseDigitsAlike", kData43Upper, kData43Bytes},
        DecodeCase{"WrongChecksumUnchanged", ":00000001EE", {0x00, 0x00, 0x00, 0x01, 0xEE}},
        DecodeCase{"ColonOnlyRowYieldsNothing", ":", {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ImageReader, YieldsRecordsInOrderThenZeroWithoutCountingOrReadingPastTheTable) {
  // The row after the table is a valid record: the reader must not reach it.
  const RecordRow backing[] = {":020000040000fa", ":00000001FF", ":00000001FF"};
  // The table is told of two rows out of three in the array.
  CImageReader reader({backing, 2});
  uint8_t dest[kMaxRecordBytes];

  ASSERT_TRUE(reader.Rewind());
  EXPECT_EQ(reader.ReadRecord(dest), 7);
  EXPECT_EQ(dest[3], 0x04);
  EXPECT_EQ(reader.ReadRecord(dest), 5);
  EXPECT_EQ(dest[3], 0x01);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.ReadRecord(dest), 0) << "read past end " << i;
  EXPECT_EQ(reader.RecordsRead(), 2u);
  // Two records plus three calls past the end.
  EXPECT_EQ(reader.RowIndex(), 5u);  // the index advances on every call
}

TEST(ImageReader, RowNotStartingWithColonYieldsZeroUncountedAndTheNextCallGoesOn) {
  const RecordRow rows[] = {":00000001AA", "00000001BB", ":00000001CC"};
  CImageReader reader({rows, 3});
  uint8_t dest[kMaxRecordBytes];

  EXPECT_EQ(reader.ReadRecord(dest), 5);
  // Refilled because the first record overwrote it; the refused row must leave the buffer
  // untouched.
  std::memset(dest, kSentinel, sizeof dest);
  EXPECT_EQ(reader.ReadRecord(dest), 0);
  EXPECT_EQ(dest[0], kSentinel);
  EXPECT_EQ(reader.RecordsRead(), 1u);
  // Zero did not end the reading: the index had already moved past the bad row.
  ASSERT_EQ(reader.ReadRecord(dest), 5);
  EXPECT_EQ(dest[4], 0xCC);
  EXPECT_EQ(reader.RecordsRead(), 2u);
}

// Both calls go back to row zero. Load is the one that sets the total, and the count of records
// read survives it; Rewind clears that count and leaves the total.
TEST(ImageReader, LoadSetsTotalAndKeepsRecordsReadWhileRewindClearsRecordsReadAndKeepsTotal) {
  const RecordRow rows[] = {":020000040000fa", ":00000001FF", ":00000001FF"};
  CImageReader reader({rows, 3});
  uint8_t dest[kMaxRecordBytes];
  EXPECT_EQ(reader.Total(), 0u);
  reader.ReadRecord(dest);
  reader.ReadRecord(dest);

  EXPECT_TRUE(reader.Load());
  EXPECT_EQ(reader.Total(), 3u);
  EXPECT_EQ(reader.RecordsRead(), 2u);
  EXPECT_EQ(reader.RowIndex(), 0u);

  reader.ReadRecord(dest);
  EXPECT_TRUE(reader.Rewind());
  EXPECT_EQ(reader.RecordsRead(), 0u);
  EXPECT_EQ(reader.RowIndex(), 0u);
  EXPECT_EQ(reader.Total(), 3u);
  EXPECT_EQ(reader.ReadRecord(dest), 7);  // back at the first row
}

}  // namespace
}  // namespace velmar
