#pragma once
// velmar-upgrade's modes, one function each, over the parsed options and what was read for
// them; main() picks the row of its table by the options' mode. Each returns the exit code.
#include <atomic>
#include <string>
#include <vector>

#include "tools/upgrade/options.h"
#include "tools/upgrade/prepared_run.h"
#include "tools/upgrade/scan.h"

namespace velmar {

struct ModeContext {
  const Options& options;
  PreparedRun& prepared;
  const std::atomic<bool>& interrupt;  // Ctrl-C, a closed terminal, SIGTERM
  const std::atomic<int>& signal;      // which of them, 0 for none
  bool interactive = false;            // stderr is a terminal and --quiet is not given
  // How a person starts this program again, and the arguments of this run a rerun keeps, for
  // the command the end gives to recover a device left erased.
  std::string program = "velmar-upgrade";
  std::vector<std::string> kept;
};

int RunInfo(const ModeContext& context);
int RunScan(const ModeContext& context);
// One device: an upgrade, --probe, --verify or --dry-run, as the options' mode says.
int RunSingle(const ModeContext& context);
// Several devices: given, or found by a scan whose list comes first, as --scan alone prints it.
int RunFleet(const ModeContext& context);

// --scan's list of the bootloaders that answered (stdout) and its figures (stderr); the exit
// code, and the hits in `found` when given, for --scan --upgrade.
int ListBootloaders(const ModeContext& context, std::vector<ScanHit>* found = nullptr);

}  // namespace velmar
