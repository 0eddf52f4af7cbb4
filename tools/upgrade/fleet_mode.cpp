// Several devices at once: the fleet runner over the console's view (and --report's record
// beside it), after the scan's list when a scan finds the devices.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <chrono>
#include <optional>

#include "tools/upgrade/fleet_console.h"
#include "tools/upgrade/log_view.h"
#include "tools/upgrade/modes.h"
#include "tools/upgrade/report_view.h"
#include "tools/upgrade/rerun_command.h"
#include "upgrade/exit_codes.h"

namespace velmar {

int RunFleet(const ModeContext& context) {
  const Options& options = context.options;
  std::vector<DeviceTarget> targets = context.prepared.targets;
  if (options.scan) {
    std::vector<ScanHit> found;
    const int code = ListBootloaders(context, &found);
    if (code != kExitDone) return code;
    for (const ScanHit& hit : found) targets.push_back({hit.address, options.port});
  }
  const CFirmware& firmware = context.prepared.firmware;
  FleetOptions fleet = options.fleet;
  // One layout of the firmware for the devices and the report alike.
  fleet.run.shared = std::make_shared<CSharedLayout>(firmware.Table());
  FleetConsoleOptions console{
      .json = options.json,
      .interactive = context.interactive,
      .showProgress = !options.quiet,
      .image = firmware.Figures(fleet.run.shared->Range()),
      .programFrame = fleet.run.retry.programFrame,
      .adaptive = fleet.run.adaptive,
      .dryRun = fleet.dryRun,
      .program = context.program,
      .kept = context.kept,
      .rolloutMayStop =
          context.prepared.report &&
          ((fleet.canary > 0 && fleet.canary < targets.size()) || fleet.maxFailures > 0),
      .log = context.prepared.log.get(),
  };
#ifdef _WIN32
  // Redrawing in place needs the console's escape sequences; without them, plain lines.
  if (console.interactive) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    console.interactive = GetConsoleMode(handle, &mode) &&
                          SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
#endif
  const auto start = std::chrono::steady_clock::now();
  CFleetConsole consoleView(targets, console);
  std::optional<CReportView> reporting;
  if (context.prepared.report) reporting.emplace(consoleView, *context.prepared.report, targets);
  IFleetView& recorded = reporting ? static_cast<IFleetView&>(*reporting) : consoleView;
  std::optional<CLoggedFleetView> logged;
  if (CRunLog* log = context.prepared.log.get()) {
    std::vector<std::string> recover;
    for (const DeviceTarget& target : targets)
      recover.push_back(RerunCommand(context.program, {target}, context.kept,
                                     {.resume = true, .restartRollout = console.rolloutMayStop}));
    logged.emplace(recorded, *log, targets, std::move(recover));
  }
  IFleetView& view = logged ? static_cast<IFleetView&>(*logged) : recorded;
  CFleetRunner runner(firmware.Table(), std::move(targets), fleet, view);
  const std::vector<DeviceResult> results = runner.Run(context.interrupt);
  CReportFile* report = context.prepared.report.get();
  // A rollout a canary or --max-failures stopped stays stopped for this firmware: a rerun would
  // otherwise form a new canary from the units left and upgrade the next beside the bad one.
  const RolloutStop stopped = runner.Stopped();
  const bool stopRecorded =
      report != nullptr && (stopped == RolloutStop::Canary || stopped == RolloutStop::MaxFailures);
  if (stopRecorded) report->WriteRolloutStopped(RolloutStopName(stopped));
  const std::string recordError = report != nullptr ? report->Error() : std::string();
  const int exitCode =
      ExitCodeWithRecord(FleetExitCode(results, context.signal), !recordError.empty());
  consoleView.Finish(
      results, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      exitCode,
      {.canary = fleet.canary,
       .maxFailures = fleet.maxFailures,
       .stopped = stopped,
       .unansweredOk = fleet.unansweredOk,
       .jobs = static_cast<size_t>(fleet.jobs),
       .recordError = recordError,
       .stopRecorded = stopRecorded});
  return exitCode;
}

}  // namespace velmar
