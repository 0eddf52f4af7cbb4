/*
 * Adds up the good frames of one simulator and lays its counters out as text. Both functions work
 * only on the snapshot they are given, so the figures in one summary belong together.
 */
#include "tools/sim/sim_stats.h"

#include <numeric>
#include <sstream>

namespace velmar::sim {

uint64_t SimStats::GoodFrames() const {
  // Includes slot 0, so good frames with an unknown command count too. The uint64_t start value
  // sets the type of the sum; a plain 0 would add up in int.
  return std::accumulate(framesByCommand.begin(), framesByCommand.end(), uint64_t{0});
}

std::string FormatSummary(const SimStats& s) {
  const FaultCounts& f = s.faults;
  std::ostringstream out;
  // The start count stands in brackets after lost-in because it is a part of it: 5 lost datagrams,
  // 2 of them starts, add 5 to the fault total, not 7.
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
      << f.corrupted << ", delayed " << f.delayed << ", late " << f.late << ", split " << f.split
      << ", other-port " << f.otherPort << ", silenced " << f.silenced << ", wrong-crc "
      << f.wrongCrc << ", other-code " << f.otherCode << "\n"
      << "  application started: " << (s.runAppCount > 0 ? "yes" : "no") << " (" << s.runAppCount
      << " run-app)\n";
  return out.str();
}

}  // namespace velmar::sim
