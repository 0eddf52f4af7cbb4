// The terminal view of velmar-upgrade: the progress bar at the widths people's terminals have,
// and the log lines as they reach a terminal or a pipe.
#include "tools/upgrade/terminal_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/upgrade/rerun_command.h"
#include "workflow/log_texts.h"

namespace velmar {
namespace {

// Checks the text a person gets from velmar-upgrade: the progress bar, the log and plain progress
// lines, and the command that repeats a run for some of its devices. The bar tests look at the
// string RenderProgressBar returns for a position, this total, a rate and a width. The
// CTerminalOutput tests write to a temporary file and read it back with Contents. The rerun tests
// pass a command line through KeptArguments and RerunCommand, then check separately how single
// words are quoted and how a long command is broken into lines.
constexpr uint32_t kRecords = 26430;

// One draw of the bar. The rate is in records a second, and the time left follows from it and the
// records still to send.
struct BarCase {
  uint32_t position;
  double rate;  // 0: not known yet
};

// The first draw (no rate yet), the middle, the end, and a stream so slow that the time left
// takes minutes.
constexpr BarCase kBarCases[] = {{11, 0}, {13215, 8123.4}, {kRecords, 8000}, {120, 3}};

// Carries only the terminal's width in columns. The instantiation below supplies the widths, and a
// TEST_P on this fixture has no runs without one.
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
    // Without a closing bracket, close would be npos and the substr below would take the whole
    // rest of the line as cells.
    ASSERT_NE(close, std::string::npos);
    const std::string cells = bar.substr(1, close - 1);
    EXPECT_EQ(cells.find_first_not_of("#."), std::string::npos);
    const auto filled = static_cast<double>(std::count(cells.begin(), cells.end(), '#'));
    // One cell of tolerance leaves the rounding to the renderer: 11 of 26430 records is a share of
    // about 0.0004, so an empty bar and a bar with one filled cell both pass.
    EXPECT_NEAR(filled / static_cast<double>(cells.size()), c.position / double(kRecords),
                1.0 / static_cast<double>(cells.size()));
    EXPECT_NE(bar.find(std::to_string(c.position) + "/26430"), std::string::npos);
    if (c.rate > 0) {
      // Adding 0.5 before the cast rounds to the nearest whole number, so 8123.4 is looked for as
      // "8123". At 40 columns the short unit is expected, from 80 on the long one.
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

// The closing bracket marks where the bar ends. The three draws differ in the digits of the
// position and in whether a rate is shown, so a bar sized from the text of the moment would jump
// between them.
TEST_P(ProgressBarAtWidth, KeepsItsLengthFromTheFirstDrawToTheLast) {
  const int columns = GetParam();
  const size_t first = RenderProgressBar(11, kRecords, 0, columns).find(']');
  EXPECT_EQ(RenderProgressBar(13215, kRecords, 8123.4, columns).find(']'), first);
  EXPECT_EQ(RenderProgressBar(kRecords, kRecords, 8000, columns).find(']'), first);
}

INSTANTIATE_TEST_SUITE_P(Columns, ProgressBarAtWidth, testing::Values(40, 80, 200));

TEST(ProgressBar, ShortensRatherThanWrapInANarrowTerminal) {
  for (int columns : {1, 8, 12, 20, 30}) {
    // For 1 column the limit is raised to 2, which still allows a single character; a limit of 1
    // would demand an empty string.
    EXPECT_LT(RenderProgressBar(13215, kRecords, 8123.4, columns).size(),
              static_cast<size_t>(std::max(columns, 2)))
        << columns;
  }
  // The share and the time left are what a person needs most.
  EXPECT_EQ(RenderProgressBar(13215, kRecords, 8123.4, 30), " 50%  8123/s   2 s left");
}

// The unit follows the size of the time left: 8770 s is 2.436 hours and reads "2.4 h", while 263 s
// is 4 minutes and 23 seconds and reads "4:23".
TEST(ProgressBar, SaysMinutesAndHoursWhenTheStreamIsSlow) {
  // 26310 records at 3 a second: 8770 s; at 100 a second, 263 s.
  EXPECT_NE(RenderProgressBar(120, kRecords, 3, 80).find("2.4 h left"), std::string::npos);
  EXPECT_NE(RenderProgressBar(120, kRecords, 100, 40).find("4:23 left"), std::string::npos);
}

// What a stream received, read back from a temporary file.
std::string Contents(std::FILE* file) {
  std::fflush(file);
  // Reading shares the file position with writing, so the tests call this after their last write.
  std::rewind(file);
  std::string text;
  // The character is kept as an int until it has been compared, since a char could not tell EOF
  // from a byte of 0xFF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  return text;
}

// Both streams are the same file and the comparison is exact, so any progress text that slipped in
// would fail it too. The two spaces before "Firmware Erased" must survive, which rules out simply
// trimming each line.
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

// A single call leaves no earlier position to measure a rate from. The share, about 0.04 percent,
// is printed as 0%.
TEST(TerminalOutput, PlainProgressLinesGiveNoRateBeforeItIsKnown) {
  std::FILE* progress = std::tmpfile();
  ASSERT_NE(progress, nullptr);
  CTerminalOutput output(
      {.log = progress, .progress = progress, .interactive = false, .showProgress = true});
  output.Progress(Step::Programming, 11, kRecords);
  EXPECT_EQ(Contents(progress), "progress: 11/26430 records (0%)\n");
  std::fclose(progress);
}

// The command a person types to recover a device: the devices and the mode come from the
// advice, everything that chose the firmware and the way it is sent from the run itself.
TEST(RerunCommand, KeepsTheRunsOptionsAndNamesTheDevicesResumeAndARestart) {
  struct Case {
    const char* name;
    // Laid out as main receives it, with the program's name first.
    std::vector<const char*> argv;
    std::vector<DeviceTarget> targets;
    // What the advice asks for, which is not always what is printed: --resume is left out after
    // --plain, --restart-rollout is left out without a --report, and neither appears twice.
    RerunAdds adds;
    const char* command;
  } cases[] = {
      {"one device",
       {"velmar-upgrade", "--address", "127.0.0.1", "--port", "6235"},
       {{0x7F000001, 6235}},
       {.resume = true},
       "velmar-upgrade --address 127.0.0.1:6235 --resume"},
      {"its firmware and resends kept",
       {"velmar-upgrade", "--address=127.0.0.1:6235", "--hex", "r 1.hex", "--tries", "5", "-q"},
       {{0x7F000001, 6235}},
       {.resume = true},
       "velmar-upgrade --address 127.0.0.1:6235 --hex 'r 1.hex' --tries 5 -q --resume"},
      {"a fleet's options left out",
       {"velmar-upgrade", "--addresses", "bench.txt", "--jobs", "4", "--canary", "1",
        "--max-failures=2", "--skip-current", "--report", "r.csv", "--resume"},
       {{0x7F000005, 6234}, {0x7F000007, 6234}},
       {.resume = true},
       "velmar-upgrade --address 127.0.0.5:6234 --address 127.0.0.7:6234 --report r.csv --resume"},
      {"a scan's too",
       {"velmar-upgrade", "--scan", "127.0.0.0/24", "--upgrade", "--json"},
       {{0x7F000009, 6234}},
       {.resume = true},
       "velmar-upgrade --address 127.0.0.9:6234 --json --resume"},
      {"no --resume after --plain",
       {"velmar-upgrade", "--plain", "--address", "127.0.0.1"},
       {{0x7F000001, 6234}},
       {.resume = true},
       "velmar-upgrade --address 127.0.0.1:6234 --plain"},
      {"a verify becomes the upgrade",
       {"velmar-upgrade", "--verify", "--address", "127.0.0.1"},
       {{0x7F000001, 6234}},
       {},
       "velmar-upgrade --address 127.0.0.1:6234"},
      // A record that says the rollout stopped refuses a rerun unless it restarts it.
      {"a stopped rollout's record",
       {"velmar-upgrade", "--address", "127.0.0.1", "--address", "127.0.0.2", "--canary", "1",
        "--report", "r.csv"},
       {{0x7F000001, 6234}},
       {.resume = true, .restartRollout = true},
       "velmar-upgrade --address 127.0.0.1:6234 --report r.csv --resume --restart-rollout"},
      {"no record, nothing stays stopped",
       {"velmar-upgrade", "--address", "127.0.0.1", "--address", "127.0.0.2", "--canary", "1"},
       {{0x7F000001, 6234}},
       {.resume = true, .restartRollout = true},
       "velmar-upgrade --address 127.0.0.1:6234 --resume"},
      {"restarted already: once",
       {"velmar-upgrade", "--addresses", "a.txt", "--report=r.jsonl", "--restart-rollout",
        "--plain"},
       {{0x7F000003, 6234}},
       {.resume = true, .restartRollout = true},
       "velmar-upgrade --address 127.0.0.3:6234 --report=r.jsonl --restart-rollout --plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An option is dropped or kept together with its value, in either spelling: "--jobs 4" and
    // "--max-failures=2" both go, while "--report=r.jsonl" stays as it was typed.
    const auto kept = KeptArguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(RerunCommand("velmar-upgrade", c.targets, kept, c.adds), c.command);
  }
}

TEST(RerunCommand, QuotesAWordSoTheShellGivesItBackUnchanged) {
#ifndef _WIN32
  for (const char* word : {"release.hex", "my release.hex", "it's.hex", "$HOME", "a;b", "*.hex"}) {
    const std::string quoted = ShellWord(word);
    SCOPED_TRACE(quoted);
    // A real shell does the parsing, and printf hands back the one word it received without adding
    // a newline. Unquoted, "a;b" would end the command at the semicolon and "$HOME" would be
    // expanded.
    std::FILE* shell = popen(("printf %s " + quoted).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char back[64] = {};
    const size_t read = std::fread(back, 1, sizeof back - 1, shell);
    pclose(shell);
    EXPECT_EQ(std::string(back, read), word);
  }
  EXPECT_EQ(ProgramWord("./velmar-upgrade"), "./velmar-upgrade");
  EXPECT_EQ(ProgramWord("velmar-upgrade"), "velmar-upgrade");
#else
  EXPECT_EQ(ShellWord("C:\\Velmar\\r.hex"), "C:\\Velmar\\r.hex");
  EXPECT_EQ(ShellWord("my release.hex"), "'my release.hex'");
  // PowerShell reads a doubled single quote inside a quoted word as one quote.
  EXPECT_EQ(ShellWord("it's"), "'it''s'");
#endif
}

// Undoes the breaking: each line loses its indent and its mark, the pieces are joined with one
// space, and the result must equal the original command.
TEST(RerunCommand, ALongCommandBreaksBetweenWordsWithTheContinuationMark) {
  const std::string command =
      "velmar-upgrade --address 127.0.0.5:6234 --address 127.0.0.7:6234 --address "
      "127.0.0.9:6234 --hex '/srv/releases/velmar 2.0.1.hex' --report /srv/bench/r.csv --resume";
  const std::string lines = CommandLines(command);
#ifdef _WIN32
  const std::string mark = " `";
#else
  const std::string mark = " \\";
#endif
  std::string joined;
  size_t start = 0;
  int count = 0;
  while (start < lines.size()) {
    // The walk relies on each line, the last one included, ending in a newline.
    const size_t end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    start = end + 1;
    ++count;
    EXPECT_LE(line.size(), kLineWidth) << line;
    // Searching backwards from index 0 can match only at the start of the line, so this asks for
    // an indent of four spaces.
    EXPECT_EQ(line.rfind("    ", 0), 0u) << line;
    const bool goesOn = start < lines.size();
    // The mark must stand on each line but the last. A line without it would run as a command of
    // its own, and a mark at the very end would leave the shell waiting for more.
    EXPECT_EQ(line.size() >= mark.size() && line.substr(line.size() - mark.size()) == mark, goesOn)
        << line;
    // The mark includes the space before it, so the single space added when joining restores the
    // original gap.
    if (goesOn) line.resize(line.size() - mark.size());
    joined += (joined.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
  }
  // Makes sure the sample really is broken, so that the loop has seen both a continued line and a
  // last one.
  EXPECT_GE(count, 2);
  // The quoted path stays one word: pasted, the shell reads the command it was given.
  EXPECT_EQ(joined, command);
}

}  // namespace
}  // namespace velmar
