#include "tools/upgrade/prepared_run.h"

#include <filesystem>

namespace velmar {
namespace {

// Whether two names given for files name one: the same file when both exist, else the same
// path once made absolute.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error) && !error) return true;
  const auto absoluteA = std::filesystem::absolute(a, error).lexically_normal();
  const auto absoluteB = std::filesystem::absolute(b, error).lexically_normal();
  return absoluteA == absoluteB;
}

std::optional<std::string> OpenLog(const std::string& path, PreparedRun& prepared) {
  if (path.empty()) return std::nullopt;
  auto log = std::make_unique<CRunLog>();
  std::string error;
  if (!log->Open(path, error)) return error;
  prepared.log = std::move(log);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Prepare(const Options& options, PreparedRun& prepared) {
  CTargetList targets = options.targets;
  if (!options.addressFile.empty()) {
    std::string error;
    if (!targets.AddFile(options.addressFile, options.port, error)) return error;
    if (targets.Targets().empty()) return "--addresses: no address in " + options.addressFile;
  }
  prepared.targets = targets.Targets();
  if (auto refused = prepared.firmware.Load(options.firmware)) return refused;
  // The files a run writes are last of the checks, so a refused run leaves no file behind;
  // the log is checked before the record is made and opened after it.
  if (!options.logPath.empty()) {
    if (SameFile(options.logPath, options.reportPath))
      return "--log: " + options.logPath +
             " is the --report file too: the record holds one row per Velmar; give the log a "
             "file of its own";
    if (auto refused = CRunLog::Check(options.logPath)) return refused;
  }
  if (options.reportPath.empty())
    return options.fleet.dryRun ? std::nullopt : OpenLog(options.logPath, prepared);
  const CFirmware& firmware = prepared.firmware;
  auto report =
      std::make_unique<CReportFile>(firmware.Name(), firmware.Sha256(), firmware.SignedBy());
  std::string error;
  const ReportOpenOptions open{.wait = options.reportWait,
                               .upgrades = options.fleet.run.mode == RunMode::Upgrade,
                               .restartRollout = options.restartRollout,
                               .checkOnly = options.fleet.dryRun};
  if (!report->Open(options.reportPath, error, open)) return error;
  // A dry run checked the record as the run would open it, and writes no row to it nor a log.
  if (options.fleet.dryRun) return std::nullopt;
  prepared.report = std::move(report);
  return OpenLog(options.logPath, prepared);
}

}  // namespace velmar
