#include "tools/upgrade/prepared_run.h"

namespace velmar {

std::optional<std::string> Prepare(const Options& options, PreparedRun& prepared) {
  CTargetList targets = options.targets;
  if (!options.addressFile.empty()) {
    std::string error;
    if (!targets.AddFile(options.addressFile, options.port, error)) return error;
    if (targets.Targets().empty()) return "--addresses: no address in " + options.addressFile;
  }
  prepared.targets = targets.Targets();
  if (auto refused = prepared.firmware.Load(options.firmware)) return refused;
  // Last of the checks, so a refused run leaves no file behind.
  if (options.reportPath.empty()) return std::nullopt;
  const CFirmware& firmware = prepared.firmware;
  auto report =
      std::make_unique<CReportFile>(firmware.Name(), firmware.Sha256(), firmware.SignedBy());
  std::string error;
  const ReportOpenOptions open{.wait = options.reportWait,
                               .upgrades = options.fleet.run.mode == RunMode::Upgrade,
                               .restartRollout = options.restartRollout,
                               .checkOnly = options.fleet.dryRun};
  if (!report->Open(options.reportPath, error, open)) return error;
  // A dry run checked the record as the run would open it, and writes no row to it.
  if (!options.fleet.dryRun) prepared.report = std::move(report);
  return std::nullopt;
}

}  // namespace velmar
