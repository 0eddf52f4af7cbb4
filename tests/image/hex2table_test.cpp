// The build step run as the build runs it: a HEX file in, a source file or "FILE:LINE: reason" out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "image_test_support.h"

namespace velmar {
namespace {

using test::LinearAddress;
using test::Quoted;
using test::Record;
using test::RunCommand;

// The bytes 00 00 00 01 FF add up to 0x100; a record is intact when the low byte of its sum is
// zero.
const std::string kEnd = ":00000001FF";
// The bytes before the checksum add up to 0x0F, so the checksum is 0xF1; several cases below cut
// or alter this record.
const std::string kGood = Record(0, 0x0100, {1, 2, 3, 4});

class Hex2Table : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("hex2table_" + std::to_string(getpid()) + "_" + info->name());
    // A parameterised test's name holds a slash, as in Test/Case, so the path gains a level and
    // its parents must be created too.
    std::filesystem::create_directories(dir_);
    input_ = (dir_ / "input.hex").string();
    output_ = (dir_ / "rows.cpp").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps CR and LF as given, and the temporary stream closes at the end of the
  // statement, so the tool finds the whole text on disk.
  void WriteInput(const std::string& text) const {
    std::ofstream(input_, std::ios::binary) << text;
  }
  test::CommandResult Run(const std::string& input) const {
    return RunCommand(std::string(VELMAR_HEX2TABLE) + " " + Quoted(input) + " " + Quoted(output_));
  }
  // A missing file gives an empty string, so the search for expected text is what fails.
  std::string Output() const {
    std::ifstream in(output_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
  std::string input_;
  std::string output_;
};

// Ends each line with CR LF, the last one too, so a line number in the cases is the position in
// the list, counted from 1.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

struct RejectCase {
  const char* name;
  std::string text;
  int line;  // 0: a fault of the whole file
  const char* reason;
};
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

// Hex2Table already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Hex2TableRejects : public Hex2Table, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Hex2TableRejects, WithFileLineAndReasonAndWritesNoTable) {
  WriteInput(GetParam().text);
  const auto result = Run(input_);
  EXPECT_NE(result.exitCode, 0);
  const std::string expected = input_ +
                               (GetParam().line > 0 ? ":" + std::to_string(GetParam().line) : "") +
                               ": " + GetParam().reason + "\n";
  EXPECT_EQ(result.exitCode, 64);
  EXPECT_EQ(result.output, expected);
  EXPECT_FALSE(std::filesystem::exists(output_));
}

// Sets the upper half of the address: offset 0x0100 after it is 0x1D000100, which the tool reports
// as 0x9D000100, with 0x80000000 added.
const std::string kUpper = LinearAddress(0x1D00);

// A line of 16 data bytes has 1 + 2 * 21 = 43 characters; 17 give 45. Columns count from 1 with
// the colon included, so the "g" stands at 13. LengthByteTooLarge has a wrong checksum as well,
// yet the length is reported. The segment value 0x1000 is shifted left by 4 and replaces the
// linear base: 0x10000 + 0x0100 is reported as 0x80010100. A record that starts inside the window
// but runs out of it is refused under its start address. In OverlappingData address 0x0103 gets 4,
// then 9, which share no set bit.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Hex2TableRejects,
    ::testing::Values(
        RejectCase{"EmptyFile", "", 0, "empty file"},
        RejectCase{"EmptyLine", kUpper + "\r\n\r\n" + kGood + "\r\n", 2, "empty line"},
        RejectCase{"NoColon", Lines({kUpper, kGood.substr(1), kEnd}), 2,
                   "line does not start with ':'"},
        RejectCase{"OddDigitCount", Lines({kUpper, kGood, kGood.substr(0, 16), kEnd}), 3,
                   "odd number of hex digits"},
        RejectCase{"NonHexCharacter", Lines({kUpper, ":04010000010g030401", kEnd}), 2,
                   "non-hex character at column 13"},
        RejectCase{"SeventeenDataBytes",
                   Lines({kUpper, Record(0, 0, std::vector<uint8_t>(17, 0x5A)), kEnd}), 2,
                   "line longer than 43 characters"},
        RejectCase{"LengthByteTooLarge", Lines({kUpper, ":05010000010203040a", kEnd}), 2,
                   "length byte says 5 data bytes, line holds 4"},
        RejectCase{"ShorterThanAHeader", Lines({kUpper, ":00000001", kEnd}), 2,
                   "record shorter than 5 bytes"},
        RejectCase{"WrongChecksum", Lines({kUpper, kGood, ":04010000010203040a", kEnd}), 3,
                   "checksum 0x0A, expected 0xF1"},
        RejectCase{"UnknownRecordType", Lines({kUpper, Record(0x06, 0, {1, 2}), kEnd}), 2,
                   "unknown record type 0x06"},
        RejectCase{"DataBelowTheWindow",
                   Lines({LinearAddress(0x1CFF), Record(0, 0xFFF0, {1}), kEnd}), 2,
                   "data at 0x9CFFFFF0 below the image window"},
        RejectCase{"DataBeyondTheWindow", Lines({LinearAddress(0x1D50), Record(0, 0, {1}), kEnd}),
                   2, "data at 0x9D500000 beyond the image window"},
        RejectCase{"DataRunningOutOfTheWindow",
                   Lines({kUpper, kGood, LinearAddress(0x1D4F),
                          Record(0, 0xFFF8, std::vector<uint8_t>(16, 1)), kEnd}),
                   4, "data at 0x9D4FFFF8 beyond the image window"},
        RejectCase{"DataBelowTheWindowAfterASegmentRecord",
                   Lines({kUpper, Record(0x02, 0, {0x10, 0x00}), kGood, kEnd}), 3,
                   "data at 0x80010100 below the image window"},
        RejectCase{"NoDataRecord", Lines({kUpper, LinearAddress(0x1FC0), kEnd}), 0,
                   "no data record"},
        // A download that stopped: every line good, the end missing.
        RejectCase{"NoEndOfFileRecord", Lines({kUpper, kGood}), 0,
                   "no end-of-file record (the file may be cut short)"},
        RejectCase{"RecordAfterTheEndOfFileRecord", Lines({kUpper, kGood, kEnd, kGood}), 4,
                   "record after the end-of-file record"},
        RejectCase{"TwoEndOfFileRecords", Lines({kUpper, kGood, kEnd, kEnd}), 4,
                   "record after the end-of-file record"},
        RejectCase{
            "ConfigurationDataOnly",
            Lines({LinearAddress(0x1FC0), Record(0, 0x2FF0, {0xFF, 0xFF, 0xFF, 0xFF}), kEnd}), 0,
            "no data inside the image range: configuration data alone is no release"},
        // Two records writing one byte: the device would hold neither record's data.
        RejectCase{"OverlappingData", Lines({kUpper, kGood, Record(0, 0x0103, {9, 9}), kEnd}), 3,
                   "data at 0x9D000103 written by an earlier record too"},
        RejectCase{"EmptyDataRecordOnlyInTheRange",
                   Lines({kUpper, Record(0, 0x0100, {}), LinearAddress(0x1FC0),
                          Record(0, 0x2FF0, {0xFF, 0xFF, 0xFF, 0xFF}), kEnd}),
                   0, "no data inside the image range: configuration data alone is no release"}),
    [](const auto& param) { return std::string(param.param.name); });

// input_ is never written here, so the first case is a missing file. /dev/zero supplies bytes
// without end, so it must be refused for its kind, before any attempt to read it whole.
TEST_F(Hex2Table, RejectsWhatIsNotAFileOfLines) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {input_, input_ + ": cannot open file: no such file or directory\n"},
      {dir_.string(), dir_.string() + ": is a directory\n"},
      {"/dev/zero", "/dev/zero: not a regular file or a pipe: a character device\n"},
  };
  for (const auto& c : cases) {
    const auto result = Run(c.path);
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.output, c.message);
    EXPECT_FALSE(std::filesystem::exists(output_));
  }
}

TEST_F(Hex2Table, KeepsEachLineAsWrittenWhateverItsLineEnd) {
  // Upper-case digits, a configuration record and CR LF, LF, CR and no end at all.
  const std::string config = LinearAddress(0x1FC0);
  // The second line is kGood spelled out in upper case; the table must carry the text of the line,
  // not a record decoded and written anew.
  WriteInput(kUpper + "\r\n:0401000001020304F1\n" + config + "\r" +
             Record(0, 0xFFFC, {0, 0, 0, 0}) + "\r\n" + kEnd);
  const auto result = Run(input_);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // The closing brace is part of the expected text, so a sixth row after the end-of-file record
  // would fail the search.
  const std::string rows = "    \"" + kUpper + "\",\n    \":0401000001020304F1\",\n    \"" +
                           config + "\",\n    \"" + Record(0, 0xFFFC, {0, 0, 0, 0}) +
                           "\",\n    \"" + kEnd + "\",\n};";
  const std::string out = Output();
  EXPECT_NE(out.find("kReleaseRows[5][kRowSize] = {\n" + rows), std::string::npos) << out;
  EXPECT_NE(out.find("kReleaseRowCount = 5;"), std::string::npos) << out;
}

// kGood puts 3, 4 at 0x0102, repeated as they are; then 1, 2 at 0x0100 become 0, 2, which only
// clears a bit. OverlappingData above differs in that 4 to 9 needs bits set again.
TEST_F(Hex2Table, AcceptsDataWrittenTwiceWhereTheDeviceKeepsTheLaterBytes) {
  // The same bytes again, and bits only cleared: the flash ends as the later record says.
  WriteInput(Lines({kUpper, kGood, Record(0, 0x0102, {3, 4}), Record(0, 0x0100, {0, 2}), kEnd}));
  const auto result = Run(input_);
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(Hex2Table, AcceptsTheReleaseAndSummarisesItsRange) {
  const auto result = Run(VELMAR_RELEASE_HEX_PATH);
  ASSERT_EQ(result.exitCode, 0) << result.output;

  CImageReader reader(ReleaseTable());
  // The expected summary is computed from the linked release table, so the tool and the reader
  // must agree on start, length and CRC for the same file.
  const auto [start, length, crc] = ImageRangeOf(ReleaseTable());
  char summary[128];
  std::snprintf(summary, sizeof summary,
                "%u records, image start 0x%08X, length %u bytes, CRC 0x%04X\n", reader.RowCount(),
                start, length, crc);
  EXPECT_NE(result.output.find(summary), std::string::npos) << result.output;
  // The row count is fixed here, so a release file with another number of lines needs a new
  // number.
  EXPECT_NE(Output().find("kReleaseRows[26430][kRowSize]"), std::string::npos);
  // The digest beside the table is the file's, as the linked release reports it.
  EXPECT_NE(Output().find("kReleaseSha256[] = \"" + std::string(ReleaseSha256()) + "\";"),
            std::string::npos);
}

}  // namespace
}  // namespace velmar
