#include "tools/sim/flash_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sim/test_records.h"

namespace velmar::sim {
namespace {

using test::ReferenceCrc16;

TEST(FlashModel, WritesOnlyClearBitsLikeRealFlash) {
  CFlashModel flash;
  const uint8_t first[] = {0xF0, 0xFF};
  const uint8_t second[] = {0x3C, 0x00};
  flash.Write(0x9D000100, first);
  flash.Write(0x9D000100, second);
  EXPECT_EQ(flash.Read(0x9D000100), 0x30);
  EXPECT_EQ(flash.Read(0x9D000101), 0x00);
  flash.EraseProgram();
  EXPECT_EQ(flash.Read(0x9D000100), 0xFF);
}

TEST(FlashModel, MappedAndPhysicalAddressesReachTheSameByte) {
  CFlashModel flash;
  const uint8_t program[] = {0x12};
  const uint8_t config[] = {0x34};
  flash.Write(0x9D000010, program);
  flash.Write(0x1FC00004, config);
  EXPECT_EQ(flash.Read(0x1D000010), 0x12);
  EXPECT_EQ(flash.Program()[0x10], 0x12);
  EXPECT_EQ(flash.Read(0x9FC00004), 0x34);
  EXPECT_EQ(flash.Config()[4], 0x34);
}

TEST(FlashModel, ReadsErasedBeforeItsFirstWriteAndAfterAnErase) {
  CFlashModel flash;
  const std::vector<uint8_t> erased(64, 0xFF);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "new" : "written, then erased");
    flash.EraseProgram();
    EXPECT_EQ(flash.Program().size(), kProgramFlashSize);
    EXPECT_TRUE(std::ranges::all_of(flash.Program(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::ranges::none_of(flash.ProgramWritten(), [](bool w) { return w; }));
    EXPECT_EQ(flash.Read(0x9D000010), 0xFF);
    EXPECT_EQ(flash.Crc(0x9D000000, 64), test::ReferenceCrc16(erased));
    EXPECT_EQ(flash.Crc(0x9D4FFFE0, 64), test::ReferenceCrc16(erased));  // runs past its end
    EXPECT_EQ(flash.Write(0x9D000010, std::vector<uint8_t>{0x12}), 0u);
    EXPECT_EQ(flash.Read(0x9D000010), 0x12);
    EXPECT_TRUE(flash.ProgramWritten()[0x10]);
  }
}

TEST(FlashModel, EraseLeavesTheConfigurationArea) {
  CFlashModel flash;
  const uint8_t byte[] = {0x00};
  flash.Write(kProgramFlashBase, byte);
  flash.Write(kConfigFlashBase, byte);
  flash.EraseProgram();
  EXPECT_EQ(flash.Read(kProgramFlashBase), 0xFF);
  EXPECT_FALSE(flash.ProgramWritten()[0]);
  EXPECT_EQ(flash.Read(kConfigFlashBase), 0x00);
  EXPECT_TRUE(flash.ConfigWritten()[0]);
}

TEST(FlashModel, DropsAndCountsBytesOutsideBothAreas) {
  struct Case {
    uint32_t address;
    uint32_t length;
    uint32_t dropped;
  };
  const Case cases[] = {
      {0x1D000000, 4, 0},  // start of program flash
      {0x1D4FFFFE, 4, 2},  // runs off the end of program flash
      {0x1CFFFFFF, 2, 1},  // starts just below it
      {0x00000000, 3, 3},  // nowhere
      {0x1FC0FFFF, 2, 1},  // runs off the end of the configuration area
      {0xBD000000, 1, 0},  // another mapping of program flash
  };
  for (const Case& c : cases) {
    CFlashModel flash;
    const std::vector<uint8_t> data(c.length, 0x00);
    EXPECT_EQ(flash.Write(c.address, data), c.dropped) << std::hex << c.address;
    for (uint32_t i = 0; i < c.length; ++i) {
      // Whatever was kept reads back as written; whatever was dropped reads as erased.
      const uint32_t physical = (c.address + i) & kPhysicalMask;
      const bool inside = physical - kProgramFlashBase < kProgramFlashSize ||
                          physical - kConfigFlashBase < kConfigFlashSize;
      EXPECT_EQ(flash.Read(c.address + i), inside ? 0x00 : 0xFF) << std::hex << c.address + i;
    }
  }
}

TEST(FlashModel, CrcOfARangeMatchesTheBitwiseReferenceOverWhatReadsBack) {
  CFlashModel flash;
  std::vector<uint8_t> pattern(64);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 37 + 5);
  flash.Write(0x9D000000, pattern);
  flash.Write(0x9D4FFFE0, pattern);  // the last 32 bytes of program flash, the rest dropped
  flash.Write(0x9FC00000, pattern);

  struct Case {
    uint32_t start;
    uint32_t length;
  };
  const Case cases[] = {
      {0x9D000000, 0},    {0x9D000000, 1},       {0x9D000000, 100},  // data, then erased bytes
      {0x9D000003, 61},   {0x9D4FFFF0, 0x40},     // across the end of program flash
      {0x9FBFFFF0, 0x20}, {0x9FC00000, 0x10000},  // into and over the configuration area
      {0x80000000, 16},                           // nothing there
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < c.length; ++i) expected.push_back(flash.Read(c.start + i));
    EXPECT_EQ(flash.Crc(c.start, c.length), ReferenceCrc16(expected))
        << std::hex << c.start << " +" << c.length;
  }
  // The pattern really is in the first range, so the comparison above is not all 0xFF.
  EXPECT_EQ(flash.Crc(0x9D000000, 64), ReferenceCrc16(pattern));
}

TEST(FlashModel, RefusesACrcRangeLongerThanItWillGather) {
  CFlashModel flash;
  EXPECT_FALSE(flash.Crc(0x80000000, kMaxCrcLength + 1).has_value());
  EXPECT_FALSE(flash.Crc(0x9D000000, 0xFFFFFFFF).has_value());
}

}  // namespace
}  // namespace velmar::sim
