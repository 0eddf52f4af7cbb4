// The simulator's summary as it is printed: within 80 columns, a long line broken between its
// items and the lines it goes on in indented under it, so that joined again it is the line.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tools/sim/sim_stats.h"

namespace velmar::sim {
namespace {

std::string Joined(const std::string& text) {
  return std::regex_replace(text, std::regex("\n {4,}"), " ");
}

TEST(SimSummary, ALongLineBreaksBetweenItsItemsWithinEightyColumns) {
  const struct {
    std::string line;
    std::string printed;
  } cases[] = {
      // A line that fits stays as it is.
      {"  application started: yes (1 run-app)", "  application started: yes (1 run-app)"},
      {"  frames by command: version 1, erase 1, program 2403, read-crc 40, run-app 1, unknown 0",
       "  frames by command: version 1, erase 1, program 2403, read-crc 40, run-app 1,\n"
       "      unknown 0"},
      // Each item stays whole where the line can hold it.
      {"  device: busy-dropped 0, crc answers 12 (range ignored 0, late 0), crc ranges refused 0",
       "  device: busy-dropped 0, crc answers 12 (range ignored 0, late 0),\n"
       "      crc ranges refused 0"},
      {"  127.0.2.2: 3 good frames from 3 datagrams (version 1, erase 0, program 0, read-crc 0, "
       "run-app 2, unknown 0), replies sent 3, faults injected 0, application started: yes",
       "  127.0.2.2: 3 good frames from 3 datagrams (version 1, erase 0, program 0,\n"
       "      read-crc 0, run-app 2, unknown 0), replies sent 3, faults injected 0,\n"
       "      application started: yes"},
      // A line without its own indent goes on four columns in; an item longer than a line
      // goes at its spaces.
      {"summary: " + std::string(40, 'a') + " " + std::string(40, 'b') + " " + std::string(20, 'c'),
       "summary: " + std::string(40, 'a') + "\n    " + std::string(40, 'b') + " " +
           std::string(20, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string printed = WrapSummary(c.line + "\n");
    EXPECT_EQ(printed, c.printed + "\n");
    for (size_t start = 0; start < printed.size();) {
      const size_t end = printed.find('\n', start);
      EXPECT_LE(end - start, 79u) << printed;
      start = end + 1;
    }
    EXPECT_EQ(Joined(printed), c.line + "\n");
  }
}

TEST(SimSummary, AWholeSummaryJoinedAgainIsTheSummary) {
  SimStats stats;
  stats.framesByCommand = {0, 1, 1, 2403, 40, 1};
  stats.datagramsIn = 123456;
  stats.faults.lostIn = 17;
  const std::string summary = FormatSummary(stats);
  EXPECT_EQ(Joined(WrapSummary(summary)), summary);
  EXPECT_NE(WrapSummary(summary), summary);  // it had lines past 80 columns
}

}  // namespace
}  // namespace velmar::sim
