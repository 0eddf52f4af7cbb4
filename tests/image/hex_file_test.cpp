// A release's HEX file at the edges of what the reader takes: a line or a file of exactly the
// bound is read whole, one character more is refused.
#include "image/hex_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace velmar {
namespace {

using test::LinearAddress;
using test::Record;

const std::string kUpper = LinearAddress(0x1D00);
const std::string kEnd = ":00000001FF";

TEST(HexFile, TheLongestIntelHexLineIsReadWholeAndJudgedByTheLineChecks) {
  // 255 data bytes: ':' and 260 digit pairs, 521 characters. A release never holds one (a
  // table row takes 16 data bytes), so the line checks refuse it in their own words.
  const std::string longest = Record(0, 0, std::vector<uint8_t>(255, 0x5A));
  ASSERT_EQ(longest.size(), 521u);
  const struct {
    std::string line;
    const char* reason;
  } cases[] = {
      {longest, "line longer than 43 characters"},
      {longest + "0", "line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    CHexFile file;
    HexError error;
    EXPECT_FALSE(file.Parse(kUpper + "\n" + c.line + "\n" + kEnd + "\n", error));
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.reason, c.reason);
  }
}

TEST(HexFile, AReleaseOfExactly16MiBIsReadWholeAndOneByteMoreIsRefused) {
  // One record written again and again (the same bytes twice are harmless), a few lines
  // ending in CR LF to come to the byte.
  constexpr size_t kBound = size_t{16} << 20;
  const std::string data = Record(0, 0x0100, std::vector<uint8_t>(16, 0xA5));
  const size_t fixed = kUpper.size() + 1 + kEnd.size() + 1;
  const size_t lines = (kBound - fixed) / (data.size() + 1);
  const size_t crlf = kBound - fixed - lines * (data.size() + 1);
  ASSERT_LT(crlf, lines);
  std::string text;
  text.reserve(kBound + 1);
  text += kUpper + "\n";
  for (size_t i = 0; i < lines; ++i) text += data + (i < crlf ? "\r\n" : "\n");
  text += kEnd + "\n";
  ASSERT_EQ(text.size(), kBound);

  CHexFile whole;
  HexError error;
  EXPECT_TRUE(whole.Parse(text, error)) << error.line << ": " << error.reason;
  EXPECT_EQ(whole.Lines().size(), lines + 2);

  CHexFile larger;
  EXPECT_FALSE(larger.Parse(text + "\n", error));
  EXPECT_EQ(error.line, 0u);
  EXPECT_EQ(error.reason, "larger than 16 MiB");
}

}  // namespace
}  // namespace velmar
