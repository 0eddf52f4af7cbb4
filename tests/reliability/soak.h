#pragma once
// Whole upgrades of the release against the simulator in-process, each with a seeded mix of
// faults, judged against what the simulator saw. Shared by the soak test and the soak program.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/sim_options.h"
#include "tools/sim/sim_stats.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {

// How a run upgrades: as the window does, with velmar-upgrade --checkpoint, or cut off at a
// frame and then upgraded again with --resume (the second run is the one judged).
enum class SoakFlow : uint8_t { Default, Checkpoint, Resume };

struct SoakRun {
  uint64_t seed = 0;
  SoakFlow flow = SoakFlow::Default;
  sim::SimOptions faults;
  UpgradeReport report;
  sim::SimStats stats;
  // How the device's flash differs from the whole release (both areas); empty when it holds it.
  std::string releaseDiff;
  double seconds = 0;
  std::string wrong;  // why the outcome disagrees with what happened; empty when it agrees
};

class CSoak {
 public:
  // Runs longer than this count as hangs.
  static constexpr double kHangSeconds = 120.0;

  // The fault mix of one run, drawn from its seed: modest rates, so a run takes seconds.
  static sim::SimOptions FaultsFor(uint64_t seed);
  // `programFrame` is the stream's tries and resend delay, as velmar-upgrade --tries and
  // --resend-ms set them.
  static SoakRun RunOne(uint64_t seed, Tries programFrame = kDefaultRetryPolicy.programFrame,
                        SoakFlow flow = SoakFlow::Default);
  // The soak program's mix: a third of the seeds each.
  static SoakFlow FlowFor(uint64_t seed) { return static_cast<SoakFlow>(seed % 3); }
  // Empty when the outcome agrees with what the simulator saw.
  static std::string Judge(const SoakRun& run);

  void Add(SoakRun run);
  const std::vector<SoakRun>& Runs() const { return runs_; }
  int Verified() const;
  int Flow(SoakFlow flow) const;
  int StartsLost() const;  // verified, but the one start frame never reached the device
  int Wrong() const;
  int Hangs() const;
  std::map<std::string, int> FailedByReason() const;
  double MedianSeconds() const;
  double WorstSeconds() const;
  // The table scripts/soak.sh prints.
  std::string Table() const;

 private:
  std::vector<SoakRun> runs_;
};

}  // namespace velmar
