// The terminal view of velmar-upgrade: the progress bar at the widths people's terminals have,
// and the log lines as they reach a terminal or a pipe.
#include "tools/upgrade/terminal_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "workflow/log_texts.h"

namespace velmar {
namespace {

constexpr uint32_t kRecords = 26430;

struct BarCase {
  uint32_t position;
  double rate;  // 0: not known yet
};

// The first draw (no rate yet), the middle, the end, and a stream so slow that the time left
// takes minutes.
constexpr BarCase kBarCases[] = {{11, 0}, {13215, 8123.4}, {kRecords, 8000}, {120, 3}};

class ProgressBarAtWidth : public testing::TestWithParam<int> {};

TEST_P(ProgressBarAtWidth, FitsWithoutWrappingAndShowsRecordsRateAndTimeLeft) {
  const int columns = GetParam();
  for (const BarCase& c : kBarCases) {
    const std::string bar = RenderProgressBar(c.position, kRecords, c.rate, columns);
    SCOPED_TRACE(bar);
    // The last column stays free: a line that fills it wraps on some terminals.
    EXPECT_LT(bar.size(), static_cast<size_t>(columns));
    ASSERT_EQ(bar.front(), '[');
    const size_t close = bar.find(']');
    ASSERT_NE(close, std::string::npos);
    const std::string cells = bar.substr(1, close - 1);
    EXPECT_EQ(cells.find_first_not_of("#."), std::string::npos);
    const auto filled = static_cast<double>(std::count(cells.begin(), cells.end(), '#'));
    EXPECT_NEAR(filled / static_cast<double>(cells.size()), c.position / double(kRecords),
                1.0 / static_cast<double>(cells.size()));
    EXPECT_NE(bar.find(std::to_string(c.position) + "/26430"), std::string::npos);
    if (c.rate > 0) {
      EXPECT_NE(bar.find(std::to_string(static_cast<int>(c.rate + 0.5)) +
                         (columns >= 80 ? " rec/s" : "/s")),
                std::string::npos);
      EXPECT_NE(bar.find(" left"), std::string::npos);
    } else {
      // A rate of nothing yet reads as a stalled device.
      EXPECT_EQ(bar.find("/s"), std::string::npos);
      EXPECT_EQ(bar.find("left"), std::string::npos);
    }
  }
}

TEST_P(ProgressBarAtWidth, KeepsItsLengthFromTheFirstDrawToTheLast) {
  const int columns = GetParam();
  const size_t first = RenderProgressBar(11, kRecords, 0, columns).find(']');
  EXPECT_EQ(RenderProgressBar(13215, kRecords, 8123.4, columns).find(']'), first);
  EXPECT_EQ(RenderProgressBar(kRecords, kRecords, 8000, columns).find(']'), first);
}

INSTANTIATE_TEST_SUITE_P(Columns, ProgressBarAtWidth, testing::Values(40, 80, 200));

TEST(ProgressBar, ShortensRatherThanWrapInANarrowTerminal) {
  for (int columns : {1, 8, 12, 20, 30}) {
    EXPECT_LT(RenderProgressBar(13215, kRecords, 8123.4, columns).size(),
              static_cast<size_t>(std::max(columns, 2)))
        << columns;
  }
  // The share and the time left are what a person needs most.
  EXPECT_EQ(RenderProgressBar(13215, kRecords, 8123.4, 30), " 50%  8123/s   2 s left");
}

TEST(ProgressBar, SaysMinutesAndHoursWhenTheStreamIsSlow) {
  // 26310 records at 3 a second: 8770 s; at 100 a second, 263 s.
  EXPECT_NE(RenderProgressBar(120, kRecords, 3, 80).find("2.4 h left"), std::string::npos);
  EXPECT_NE(RenderProgressBar(120, kRecords, 100, 40).find("4:23 left"), std::string::npos);
}

// What a stream received, read back from a temporary file.
std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  return text;
}

TEST(TerminalOutput, DropsTheLineOfSpacesAfterTheVersionAndKeepsIndentedLines) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  CTerminalOutput output(
      {.log = log, .progress = log, .interactive = false, .showProgress = false});
  output.LogLine(texts::kConnected);
  output.LogLine(texts::VersionLine(1, 4));
  output.LogLine(texts::kErased);
  EXPECT_EQ(Contents(log),
            "Connected to Velmar\nVelmar Bootloader Version: 1.4\n  Firmware Erased\n");
  std::fclose(log);
}

TEST(TerminalOutput, PlainProgressLinesGiveNoRateBeforeItIsKnown) {
  std::FILE* progress = std::tmpfile();
  ASSERT_NE(progress, nullptr);
  CTerminalOutput output(
      {.log = progress, .progress = progress, .interactive = false, .showProgress = true});
  output.Progress(Step::Programming, 11, kRecords);
  EXPECT_EQ(Contents(progress), "progress: 11/26430 records (0%)\n");
  std::fclose(progress);
}

}  // namespace
}  // namespace velmar
