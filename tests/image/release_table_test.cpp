/*
 * Checks the table from ReleaseTable in three passes: its size and end rows, the form of its rows,
 * and its text against the release HEX file. The second pass indexes the rows while a CImageReader
 * reads records in step, so the text checks and the decoded bytes concern the same row.
 */
#include <gtest/gtest.h>

#include <string>

#include "image/hex_file.h"
#include "image/hex_line_checker.h"
#include "image/image_reader.h"

namespace velmar {
namespace {

TEST(ReleaseTable, HasTheReleaseShape) {
  const RecordTable table = ReleaseTable();
  ASSERT_EQ(table.rowCount, 26430u);
  // 1162920 / 26430 gives 44 bytes a row: a colon, 42 hex digits for a 16-byte data record, and
  // the terminating zero.
  EXPECT_EQ(table.rowCount * kRowSize, 1162920u);
  EXPECT_STREQ(table.rows[0], ":020000040000fa");
  EXPECT_STREQ(table.rows[table.rowCount - 1], ":00000001FF");
}

TEST(ReleaseTable, EveryRowPassesTheLineChecksInLowerCaseButTheLast) {
  const RecordTable table = ReleaseTable();
  CHexLineChecker checker;
  CImageReader reader(table);
  uint8_t rec[kMaxRecordBytes];
  int crossing = 0;
  int configuration = 0;
  uint32_t upper = 0;
  for (uint32_t i = 0; i < table.rowCount; ++i) {
    const char* row = table.rows[i];
    ASSERT_EQ(row[kRowSize - 1], '\0') << "row " << i;
    const auto reason = checker.Check(row);
    ASSERT_FALSE(reason) << "row " << i << ": " << *reason;
    const bool last = i + 1 == table.rowCount;
    if (!last) {
      ASSERT_EQ(std::string(row).find_first_of("ABCDEF"), std::string::npos) << "row " << i;
    }
    ASSERT_GT(reader.ReadRecord(rec), 0) << "row " << i;
    const uint8_t type = rec[3];
    ASSERT_TRUE(type == 0x00 || type == 0x04 || (type == 0x01 && last)) << "row " << i;
    ASSERT_LE(rec[0], 16) << "row " << i;
    // The upper half of the address holds for the data rows that follow, until the next type 04
    // row.
    if (type == 0x04) upper = uint32_t{rec[4]} << 8 | rec[5];
    // Offset 0xFFF8 with 16 bytes ends at 0x10008 and counts; 0xFFF0 ends exactly at 0x10000 and
    // does not.
    if (type == 0x00 && (uint32_t{rec[1]} << 8 | rec[2]) + rec[0] > 0x10000) ++crossing;
    if (type == 0x00 && upper >= 0x1FC0) ++configuration;
  }
  EXPECT_TRUE(checker.SawData());
  // The release exercises the 64 KiB wrap and the configuration limit.
  EXPECT_GE(crossing, 2);
  EXPECT_GE(configuration, 1);
}

TEST(ReleaseTable, HoldsEveryLineOfTheReleaseFileAsWritten) {
  CHexFile file;
  HexError error;
  ASSERT_TRUE(file.Read(VELMAR_RELEASE_HEX_PATH, error)) << error.line << ": " << error.reason;
  const RecordTable table = ReleaseTable();
  ASSERT_EQ(file.Lines().size(), table.rowCount);
  for (uint32_t i = 0; i < table.rowCount; ++i) {
    ASSERT_EQ(file.Lines()[i], table.rows[i]) << "row " << i;
  }
}

}  // namespace
}  // namespace velmar
