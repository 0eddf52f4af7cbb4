#include "tools/upgrade/prepared_run.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmar {
namespace {

// A dry run's --report: the checks a real run's opening makes, and no file made or written.
// An existing file is opened as a run would (it writes nothing to a file that holds rows);
// a new one only needs a folder it could be made in.
std::optional<std::string> CheckReport(const std::string& path, std::string firmware,
                                       std::string sha256, std::string signedBy) {
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) {
    CReportFile report(std::move(firmware), std::move(sha256), std::move(signedBy));
    std::string error;
    if (!report.Open(path, error)) return error;
    return std::nullopt;
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!std::filesystem::is_directory(folder, ignored))
    return "--report: cannot open " + path + ": " + std::strerror(ENOENT);
#ifdef _WIN32
  const bool writable = _access(folder.string().c_str(), 2) == 0;
#else
  const bool writable = access(folder.c_str(), W_OK) == 0;
#endif
  if (!writable) return "--report: cannot open " + path + ": " + std::strerror(errno);
  return std::nullopt;
}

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
  const CFirmware& firmware = prepared.firmware;
  if (options.fleet.dryRun) {
    if (options.reportPath.empty()) return std::nullopt;
    return CheckReport(options.reportPath, firmware.Name(), firmware.Sha256(), firmware.SignedBy());
  }
  if (options.reportPath.empty()) return OpenLog(options.logPath, prepared);
  auto report =
      std::make_unique<CReportFile>(firmware.Name(), firmware.Sha256(), firmware.SignedBy());
  std::string error;
  const ReportOpenOptions open{.wait = options.reportWait,
                               .upgrades = options.fleet.run.mode == RunMode::Upgrade,
                               .restartRollout = options.restartRollout};
  if (!report->Open(options.reportPath, error, open)) return error;
  prepared.report = std::move(report);
  return OpenLog(options.logPath, prepared);
}

}  // namespace velmar
