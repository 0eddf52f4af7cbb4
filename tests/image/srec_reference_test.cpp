// The image range checked against srec_cat, which assembles an Intel HEX file on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>

#include "image/hex_file.h"
#include "image/image_reader.h"
#include "image_test_support.h"

namespace velmar {
namespace {

using test::Quoted;
using test::RunCommand;

constexpr const char* kCrop = " -crop 0x1D000000 0x1D500000";  // the window, in HEX addresses

// What srec_cat makes of a file; start has the top bit set (0x9D000000 for HEX address
// 0x1D000000), so it compares directly with the reader's result.
struct Reference {
  uint32_t start = 0;
  std::vector<uint8_t> image;
};

// Start and bytes of the range as srec_cat sees the file: its data extent in the window,
// widened to whole words, the gaps filled with 0xFF.
::testing::AssertionResult SrecReference(const std::string& hex, Reference& ref) {
  const auto info =
      RunCommand(std::string(VELMAR_SREC_INFO) + " " + Quoted(hex) + " -intel" + kCrop);
  if (info.exitCode != 0) return ::testing::AssertionFailure() << "srec_info: " << info.output;
  const std::regex extent("([0-9A-F]{8}) - ([0-9A-F]{8})");
  // Starting with low above high lets the check after the loop recognise output without a single
  // address range.
  uint32_t low = 0xFFFFFFFF;
  uint32_t high = 0;
  // A file with gaps is listed as several ranges, so the lowest start and the highest end are
  // kept.
  for (auto it = std::sregex_iterator(info.output.begin(), info.output.end(), extent);
       it != std::sregex_iterator(); ++it) {
    low = std::min(low, static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    high = std::max(high, static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16)));
  }
  if (low > high) return ::testing::AssertionFailure() << "no data: " << info.output;
  const uint32_t start = low & ~3u;
  // high is the last address used, hence the + 1 before rounding up. Data from 0x1D000002 to
  // 0x1D000005 gives start 0x1D000000 and end 0x1D000008.
  const uint32_t end = (high + 1 + 3) & ~3u;

  // The process id keeps test processes that run side by side from overwriting each other's
  // output.
  const std::string bin = ::testing::TempDir() + "srec_" + std::to_string(getpid()) + ".bin";
  char range[64];
  // The filters work from left to right: the fill uses HEX addresses, so it must come before the
  // offset that moves start to 0. Without the offset the binary file would begin with a gap as
  // long as the start address.
  std::snprintf(range, sizeof range, " -fill 0xFF 0x%X 0x%X -offset -0x%X", start, end, start);
  const auto cat = RunCommand(std::string(VELMAR_SREC_CAT) + " " + Quoted(hex) + " -intel" + kCrop +
                              range + " -o " + Quoted(bin) + " -binary");
  if (cat.exitCode != 0) return ::testing::AssertionFailure() << "srec_cat: " << cat.output;
  std::ifstream in(bin, std::ios::binary);
  ref.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Removed before the size check, so a failure there leaves no file behind.
  std::filesystem::remove(bin);
  ref.start = start | 0x80000000u;
  if (ref.image.size() != end - start) {
    return ::testing::AssertionFailure() << "srec_cat wrote " << ref.image.size() << " bytes";
  }
  return ::testing::AssertionSuccess();
}

struct HexFileCase {
  const char* name;
  std::string path;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HexFileCase; failures then show the name.
void PrintTo(const HexFileCase& c, std::ostream* os) {
  *os << c.name;
}

class MatchesSrecCat : public ::testing::TestWithParam<HexFileCase> {};

TEST_P(MatchesSrecCat, StartLengthAndCrcOfTheImageRange) {
  const std::string hex = GetParam().path;
  Reference ref;
  ASSERT_TRUE(SrecReference(hex, ref));

  CHexFile file;
  HexError error;
  ASSERT_TRUE(file.Read(hex, error)) << error.line << ": " << error.reason;
  CImageReader reader(file.Table());
  uint32_t start = 0, length = 0;
  uint16_t crc = 0;
  // Fills the three results, and must run before the image bytes are compared below.
  reader.ComputeImageRange(start, length, crc);

  EXPECT_EQ(start, ref.start) << std::hex << start;
  EXPECT_EQ(length, ref.image.size());
  EXPECT_EQ(crc, test::ReferenceCrc16(ref.image)) << std::hex << crc;
  // Stops the test before std::equal could run past the end of the reader's image.
  ASSERT_LE(start - kImageWindowBase + ref.image.size(), reader.Image().size());
  EXPECT_TRUE(std::equal(ref.image.begin(), ref.image.end(),
                         reader.Image().begin() + (start - kImageWindowBase)));
}

INSTANTIATE_TEST_SUITE_P(
    HexFiles, MatchesSrecCat,
    ::testing::Values(HexFileCase{"Release", VELMAR_RELEASE_HEX_PATH},
                      HexFileCase{"SmallFixture", std::string(VELMAR_FIXTURE_DIR) + "/small.hex"},
                      HexFileCase{"UnalignedFixture",
                                  std::string(VELMAR_FIXTURE_DIR) + "/unaligned.hex"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ReleaseTableRange, EqualsTheRangeOfTheReleaseHexFile) {
  // The linked table must describe the same image as the file it was made from.
  Reference ref;
  ASSERT_TRUE(SrecReference(VELMAR_RELEASE_HEX_PATH, ref));
  const auto [start, length, crc] = ImageRangeOf(ReleaseTable());
  EXPECT_EQ(start, ref.start);
  EXPECT_EQ(length, ref.image.size());
  EXPECT_EQ(crc, test::ReferenceCrc16(ref.image));
}

}  // namespace
}  // namespace velmar
