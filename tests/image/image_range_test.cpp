/*
 * Checks how CImageReader turns a table of HEX rows into a memory image and the range it covers.
 * Each parameterised case lays its rows into a fresh reader, then compares start, length, CRC and
 * image bytes with a hand-written list and requires 0xFF everywhere else. The walk tests look at
 * the state that ComputeImageRange shares with ReadRecord: row index, record count and the image
 * buffer. Some tables here, such as those with rows after the end-of-file record, are refused by
 * the build step, but the reader still has a defined result for them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "tests/support/test_support.h"

namespace velmar {
namespace {

using test::LinearAddress;
using test::Record;
using test::ReferenceCrc16;
using test::TestRows;

const std::string kEnd = ":00000001FF";
// Byte i is i * 0x11, so a slice taken from the wrong place shows up. The last byte equals an
// erased one.
const std::vector<uint8_t> k16 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The size of `range` is the expected length, padding included. A table that adds nothing to the
// range expects kImageWindowBase and an empty list.
struct RangeCase {
  const char* name;
  std::vector<std::string> rows;
  uint32_t start;              // expected start
  std::vector<uint8_t> range;  // expected image bytes over the whole range
};
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ImageRange, CoversTheKeptRecordsAndLeavesTheRestOfTheImageErased) {
  const RangeCase& c = GetParam();
  TestRows rows(c.rows);
  CImageReader reader(rows.Table());
  // No case expects 1 as start or length, so an output the call left unset is noticed, also where
  // the range is empty.
  uint32_t start = 1;
  uint32_t length = 1;
  uint16_t crc = 1;

  reader.ComputeImageRange(start, length, crc);

  EXPECT_EQ(start, c.start) << std::hex << start;
  // Must stop the test on a mismatch: the slice below runs to offset + length and could leave the
  // image.
  ASSERT_EQ(length, c.range.size());
  EXPECT_EQ(crc, ReferenceCrc16(c.range));
  const auto& image = reader.Image();
  // Index 0 of the image is kImageWindowBase, so start 0x9D000020 gives offset 0x20.
  const size_t offset = start - kImageWindowBase;
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + length), c.range);
  // Nothing was stored outside the range.
  EXPECT_TRUE(
      std::all_of(image.begin(), image.begin() + offset, [](uint8_t b) { return b == 0xFF; }));
  // For an empty range offset and length are 0, so this check covers the whole image.
  EXPECT_TRUE(std::all_of(image.begin() + offset + length, image.end(),
                          [](uint8_t b) { return b == 0xFF; }));
}

// Joins the parts in order, so an expected range can be written as data, gap, data.
std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> Erased(size_t n) {
  // Parentheses choose the count-and-value constructor; braces would ask for a list of two
  // elements.
  return std::vector<uint8_t>(n, 0xFF);
}

// Start rounds down and end rounds up to a multiple of 4: five bytes at offset 6 end at 11, so the
// range is 4 to 12, length 8. Once the bases are reset, offset 0x10 maps to 0x80000010, below the
// window, and drops out. The segment case would reach 0x9D010000 and stretch the range if the
// linear base survived. Sixteen bytes at 0xFFF8 run on to 0x9D010007 without wrapping. An empty
// record stores nothing but still moves the start to its address, hence the eight erased bytes
// before 0x28. Bytes outside the window are clipped one by one, not by record.
INSTANTIATE_TEST_SUITE_P(
    Tables, ImageRange,
    ::testing::Values(
        RangeCase{"ThreeBytesAtAddressOneStartAtTheWindowAndRoundUp",
                  {LinearAddress(0x1D00), Record(0, 1, {0xA1, 0xB2, 0xC3}), kEnd},
                  0x9D000000,
                  {0xFF, 0xA1, 0xB2, 0xC3}},
        RangeCase{
            "RecordAtAddressSixteenLandsSixteenBytesIn",
            {LinearAddress(0x1D00), Record(0, 0, {1, 2, 3, 4}), Record(0, 16, {5, 6, 7, 8}), kEnd},
            0x9D000000,
            Bytes({{1, 2, 3, 4}, Erased(12), {5, 6, 7, 8}})},
        RangeCase{"UnalignedStartRoundsDownAndUnalignedEndRoundsUp",
                  {LinearAddress(0x1D00), Record(0, 6, {1, 2, 3, 4, 5}), kEnd},
                  0x9D000004,
                  {0xFF, 0xFF, 1, 2, 3, 4, 5, 0xFF}},
        RangeCase{"ExtendedSegmentAddressClearsLinearBaseAndMapsBelowTheWindow",
                  {LinearAddress(0x1D00), Record(0, 0x20, {9, 9, 9, 9}),
                   Record(0x02, 0, {0x10, 0x00}), Record(0, 0x0000, k16), kEnd},
                  0x9D000020,
                  {9, 9, 9, 9}},
        RangeCase{"RecordsAtTheConfigurationLimitAreLeftOut",
                  {LinearAddress(0x1D00), Record(0, 0x20, {9, 9, 9, 9}), LinearAddress(0x1FC0),
                   Record(0, 0x0000, k16), Record(0, 0xFFF0, k16), kEnd},
                  0x9D000020,
                  {9, 9, 9, 9}},
        RangeCase{"OnlyConfigurationRecordsGiveAnEmptyRange",
                  {LinearAddress(0x1FC0), Record(0, 0xFFF0, k16), kEnd},
                  kImageWindowBase,
                  {}},
        RangeCase{"EndOfFileRecordResetsTheBases",
                  {LinearAddress(0x1D00), kEnd, Record(0, 0x10, k16), kEnd},
                  kImageWindowBase,
                  {}},
        RangeCase{
            "Type03RecordResetsTheBases",
            {LinearAddress(0x1D00), Record(0x03, 0, {0, 0, 0, 0}), Record(0, 0x10, k16), kEnd},
            kImageWindowBase,
            {}},
        RangeCase{
            "Type05RecordResetsTheBases",
            {LinearAddress(0x1D00), Record(0x05, 0, {0x9D, 0, 0, 0}), Record(0, 0x10, k16), kEnd},
            kImageWindowBase,
            {}},
        RangeCase{"RowsAfterTheEndOfFileRowAreStillLaidIn",
                  {LinearAddress(0x1D00), Record(0, 0, {1, 2, 3, 4}), kEnd, LinearAddress(0x1D00),
                   Record(0, 8, {5, 6, 7, 8})},
                  0x9D000000,
                  {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 5, 6, 7, 8}},
        RangeCase{"LaterRecordWinsWhereRecordsOverlap",
                  {LinearAddress(0x1D00), Record(0, 0, k16), Record(0, 4, {0xE1, 0xE2}), kEnd},
                  0x9D000000,
                  Bytes({{0x00, 0x11, 0x22, 0x33, 0xE1, 0xE2},
                         std::vector<uint8_t>(k16.begin() + 6, k16.end())})},
        RangeCase{"RecordPastA64KiBBoundaryContinuesAtConsecutiveAddresses",
                  {LinearAddress(0x1D00), Record(0, 0xFFF8, k16), kEnd},
                  0x9D00FFF8,
                  k16},
        RangeCase{"EmptyDataRecordStillCountsTowardTheRange",
                  {LinearAddress(0x1D00), Record(0, 0x20, {}), Record(0, 0x28, {7, 7, 7, 7}), kEnd},
                  0x9D000020,
                  Bytes({Erased(8), {7, 7, 7, 7}})},
        RangeCase{"RecordStraddlingTheWindowStartKeepsOnlyItsBytesInside",
                  {LinearAddress(0x1CFF), Record(0, 0xFFF8, k16), kEnd},
                  0x9D000000,
                  std::vector<uint8_t>(k16.begin() + 8, k16.end())},
        RangeCase{"RecordStraddlingTheWindowEndKeepsOnlyItsBytesInside",
                  {LinearAddress(0x1D4F), Record(0, 0xFFF8, k16), kEnd},
                  0x9D4FFFF8,
                  std::vector<uint8_t>(k16.begin(), k16.begin() + 8)},
        RangeCase{"RecordWhollyBelowTheWindowIsNeitherStoredNorCounted",
                  {Record(0, 0x0000, k16), LinearAddress(0x1D00), Record(0, 4, {1, 2, 3, 4}), kEnd},
                  0x9D000004,
                  {1, 2, 3, 4}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ImageRangeWalk, TwoCallsAgreeAndEachWalksTheWholeTableFromRowZero) {
  // Data at offsets 2 to 4 ends at 5, so the range is 0 to 8: two erased bytes, the data, three
  // erased bytes.
  TestRows rows({LinearAddress(0x1D00), Record(0, 2, {1, 2, 3}), kEnd});
  CImageReader reader(rows.Table());
  ASSERT_TRUE(reader.Load());
  uint8_t dest[kMaxRecordBytes];
  reader.ReadRecord(dest);  // a walk must not start where the last reader left off

  uint32_t start1 = 0, length1 = 0, start2 = 0, length2 = 0;
  uint16_t crc1 = 0, crc2 = 0;
  reader.ComputeImageRange(start1, length1, crc1);
  // Three rows are read, and the call that finds the end of the table advances the index once
  // more.
  EXPECT_EQ(reader.RowIndex(), 4u);  // row count + 1
  // The walk goes back to row zero but adds to the record count: one record read above plus three
  // rows. Going back through Rewind would have cleared it.
  EXPECT_EQ(reader.RecordsRead(), 1u + 3u);
  reader.ComputeImageRange(start2, length2, crc2);

  EXPECT_EQ(start1, 0x9D000000u);
  EXPECT_EQ(length1, 8u);
  EXPECT_EQ(crc1, ReferenceCrc16({0xFF, 0xFF, 1, 2, 3, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(start2, start1);
  EXPECT_EQ(length2, length1);
  EXPECT_EQ(crc2, crc1);
  // The second walk adds its three records again, so the count is not a position in the table.
  EXPECT_EQ(reader.RecordsRead(), 1u + 3u + 3u);
  EXPECT_EQ(reader.Total(), 3u);
}

// A fleet holds one reader per device: the 5 MiB image exists only once a range was asked for.
TEST(ImageRangeWalk, ReaderHoldsNoImageUntilItsRangeIsComputed) {
  TestRows rows({LinearAddress(0x1D00), Record(0, 2, {1, 2, 3}), kEnd});
  CImageReader reader(rows.Table());
  ASSERT_TRUE(reader.Load());
  uint8_t dest[kMaxRecordBytes];
  EXPECT_GT(reader.ReadRecord(dest), 0u);
  // Neither Load nor ReadRecord may allocate the image.
  EXPECT_TRUE(reader.Image().empty());
  uint32_t start = 0, length = 0;
  uint16_t crc = 0;
  reader.ComputeImageRange(start, length, crc);
  // The buffer spans the whole window, not just the eight bytes of the range, so an offset from
  // the window base is a valid index.
  ASSERT_EQ(reader.Image().size(), kImageWindowSize);
  EXPECT_EQ(reader.Image()[2], 1);
  // Offset 5 is the first byte after the data: inside the rounded range, yet erased.
  EXPECT_EQ(reader.Image()[5], 0xFF);
}

}  // namespace
}  // namespace velmar
