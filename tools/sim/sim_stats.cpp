/*
 * Turns one run's counters into the figures and text printed about it. The gaps between program
 * frames are kept as a histogram, from which the median and other shares are read to the upper
 * edge of a step. FormatSummary builds lines whose items are parted by a comma or semicolon and a
 * space, and WrapSummary relies on those separators to fold lines that are too wide.
 */
#include "tools/sim/sim_stats.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <vector>

namespace velmar::sim {

uint64_t SimStats::GoodFrames() const {
  return std::accumulate(framesByCommand.begin(), framesByCommand.end(), uint64_t{0});
}

uint64_t SimStats::ProgramGaps() const {
  return std::accumulate(programGaps.begin(), programGaps.end(), uint64_t{0});
}

// Walks the steps from the shortest until the running count reaches the wanted share, rounded to a
// whole gap. With 10 gaps and a fraction of 0.9 that is the 9th; if it lies in slot 11, which ends
// at 12 × 100 us, the result is 1.2 ms.
double SimStats::ProgramGapMs(double fraction) const {
  const uint64_t total = ProgramGaps();
  if (total == 0) return 0;
  const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(total) + 0.5);
  uint64_t seen = 0;
  for (size_t i = 0; i < programGaps.size(); ++i) {
    seen += programGaps[i];
    // The test for seen above 0 matters for a fraction of 0, where the first step would otherwise
    // match even when empty.
    if (seen >= wanted && seen > 0) return (i + 1) * kGapStepUs / 1000.0;
  }
  return (kGapSteps + 1) * kGapStepUs / 1000.0;
}

std::string FormatProgramGaps(const SimStats& s) {
  const uint64_t total = s.ProgramGaps();
  // Returns before the minimum is printed, which is still UINT64_MAX without gaps.
  if (total == 0) return {};
  char text[200];
  std::snprintf(text, sizeof text,
                "program frame gaps: %llu, min %.2f ms, median under %.1f ms, 90%% under %.1f ms, "
                "%llu over %.0f ms",
                static_cast<unsigned long long>(total), s.programGapMinUs / 1000.0,
                s.ProgramGapMs(0.5), s.ProgramGapMs(0.9),
                static_cast<unsigned long long>(s.programGaps[SimStats::kGapSteps]),
                SimStats::kGapSteps * SimStats::kGapStepUs / 1000.0);
  return text;
}

std::string FormatSummary(const SimStats& s) {
  const FaultCounts& f = s.faults;
  std::ostringstream out;
  out << "summary: " << s.GoodFrames() << " good frames from " << s.datagramsIn << " datagrams\n"
      << "  frames by command: version " << s.framesByCommand[1] << ", erase "
      << s.framesByCommand[2] << ", program " << s.framesByCommand[3] << ", read-crc "
      << s.framesByCommand[4] << ", run-app " << s.framesByCommand[5] << ", unknown "
      << s.framesByCommand[0] << "\n"
      << "  records accepted " << s.recordsAccepted << ", duplicates seen " << s.duplicatesSeen
      << ", bad frames " << s.badFrames << ", bad records " << s.badRecords << ", bad requests "
      << s.badRequests << ", bytes outside flash " << s.bytesOutside << "\n"
      << "  replies sent " << s.repliesSent << "; faults injected " << f.Total() << ": lost-in "
      << f.lostIn << " (" << f.lostStarts << " start)"
      << ", lost-out " << f.lostOut << ", duplicated " << f.duplicated << ", corrupted "
      << f.corrupted << ", delayed " << f.delayed << ", split " << f.split << ", other-port "
      << f.otherPort << ", silenced " << f.silenced << ", wrong-crc " << f.wrongCrc
      << ", other-code " << f.otherCode << "\n"
      << "  device: busy-dropped " << s.busyDropped << ", crc answers " << s.crcAnswers
      << " (range ignored " << s.crcRangeIgnored << ", late " << s.lateCrcAnswers
      << "), crc ranges refused " << s.crcRangeRefused << "\n"
      << "  program frames: oversized frames " << s.oversizedFrames << " (refused "
      << s.oversizedRefused << "), largest body " << s.largestProgramBody << " bytes, most records "
      << s.mostProgramRecords << "\n"
      << "  application started: " << (s.runAppCount > 0 ? "yes" : "no") << " (" << s.runAppCount
      << " run-app)\n";
  if (const std::string gaps = FormatProgramGaps(s); !gaps.empty()) out << "  " << gaps << "\n";
  return out.str();
}

namespace {

constexpr size_t kSummaryWidth = 79;  // within 80 columns, the last one left free

// One line of a summary broken as WrapSummary says.
std::string WrapSummaryLine(std::string_view line) {
  if (line.size() <= kSummaryWidth) return std::string(line);
  // A line of nothing but spaces has no such position; its length is used instead, and no items
  // follow.
  const size_t lead = std::min(line.find_first_not_of(' '), line.size());
  const std::string indent(lead + 4, ' ');
  // The items: each ends after ", " or "; ", so that "application started: yes" or
  // "crc answers 2 (range ignored 0, late 0)" stays whole where the line allows.
  std::vector<std::string_view> items;
  for (size_t start = lead; start < line.size();) {
    size_t end = line.find_first_of(",;", start);
    // A comma or semicolon with no space after it, as in 1,5, stays inside the item; one that ends
    // the line closes it.
    while (end != std::string_view::npos && end + 1 < line.size() && line[end + 1] != ' ')
      end = line.find_first_of(",;", end + 1);
    end = end == std::string_view::npos ? line.size() : end + 1;
    items.push_back(line.substr(start, end - start));
    start = end;
    while (start < line.size() && line[start] == ' ') ++start;
  }
  std::string out(line.substr(0, lead));
  size_t length = lead;
  bool empty = true;
  const auto put = [&](std::string_view piece) {
    // The joining space counts too: at length 50 a piece of 30 would reach 81, so it starts a new
    // line. A piece too long for any line is still put on an empty one and runs past the width.
    if (!empty && length + 1 + piece.size() > kSummaryWidth) {
      out += "\n" + indent;
      length = indent.size();
      empty = true;
    }
    if (!empty) {
      out += ' ';
      ++length;
    }
    out += piece;
    length += piece.size();
    empty = false;
  };
  for (std::string_view item : items) {
    // Measured against the deeper continuation indent, so an item that passes fits on whichever
    // line it lands.
    if (indent.size() + item.size() <= kSummaryWidth) {
      put(item);
      continue;
    }
    // An item longer than a line goes at its spaces.
    for (size_t start = 0; start < item.size();) {
      const size_t end = std::min(item.find(' ', start), item.size());
      // Two spaces in a row give an empty word, which is skipped.
      if (end > start) put(item.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

}  // namespace

std::string WrapSummary(std::string_view text) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out += WrapSummaryLine(text.substr(start, end - start));
    // A text that ends without a newline gets none added.
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace velmar::sim
