// One device: an upgrade, --probe, --verify or --dry-run. The log on stdout (stderr with
// --json, stdout then holding one JSON document alone), the bar and the last word on stderr.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "engine/loader_engine.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/modes.h"
#include "tools/upgrade/report_view.h"
#include "tools/upgrade/terminal_output.h"
#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

class StderrReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view title) override {
    std::cerr << "velmar-upgrade: " << (title.empty() ? "Error" : title) << ": " << text << "\n";
  }
};

// The last word on stderr when a run did not get what it was asked for: what happened, and
// what the Velmar is left with.
void PrintEnd(const UpgradeReport& r, const std::string& where, int signal) {
  std::string text;
  switch (r.outcome) {
    case Outcome::Verified:
      return;
    case Outcome::NoResponse:
      text = (r.cause != SendError::None ? "cannot reach " : "no response from ") + where + " " +
             StepPhrase(r.failedAt);
      if (r.cause != SendError::None)
        text += std::string("\n  Every send of it failed: ") + SendErrorName(r.cause) + ".";
      break;
    case Outcome::VerificationFailed:
      text = r.mode == RunMode::Verify
                 ? "the Velmar does not hold this firmware"
                 : "verification failed: the Velmar's CRC differs from the image's";
      break;
    case Outcome::Interrupted:
      text = signal == SIGINT ? "interrupted " : signal == SIGTERM ? "terminated " : "stopped ";
      text += StepPhrase(r.failedAt);
#ifdef _WIN32
      if (signal != SIGINT && signal != SIGTERM) text += ": the console window was closed";
#else
      if (signal != SIGINT && signal != SIGTERM) text += ": the terminal was closed";
#endif
      break;
  }
  std::fprintf(stderr, "velmar-upgrade: %s\n", text.c_str());
  if (const char* left = LeftWith(r)) {
    std::fprintf(stderr,
                 "  %s\n  It stays in bootloader mode: run velmar-upgrade again to recover it.\n",
                 left);
  } else if (r.outcome == Outcome::Interrupted) {
    std::fprintf(stderr, "  Nothing was changed on the Velmar.\n");
  }
}

// A dry run that reached the device: what a real run would do with it.
void PrintDryRunEnd(const DeviceResult& result, const std::string& where) {
  const UpgradeReport& r = result.report;
  const std::string bootloader = r.versionMajor < 0
                                     ? std::string()
                                     : " (bootloader " + std::to_string(r.versionMajor) + "." +
                                           std::to_string(r.versionMinor) + ")";
  std::fprintf(stderr, "velmar-upgrade: dry run: every check passed; nothing was erased.\n");
  if (result.current) {
    std::fprintf(stderr, "  %s%s already holds this firmware.\n", where.c_str(),
                 bootloader.c_str());
  } else {
    std::fprintf(stderr,
                 "  %s%s holds other firmware: a run without\n  --dry-run would upgrade it.\n",
                 where.c_str(), bootloader.c_str());
  }
}

}  // namespace

int RunSingle(const ModeContext& context) {
  const Options& options = context.options;
  const CFirmware& firmware = context.prepared.firmware;
  const DeviceTarget target = context.prepared.targets.front();
  const std::string address = DottedAddress(target.address);
  StderrReporter reporter;
  CLoaderEngine engine(firmware.Table(), reporter);
  // With --json the log joins the person's view on stderr, and stdout holds the document alone.
  CTerminalOutput output({.log = options.json ? stderr : stdout,
                          .progress = stderr,
                          .interactive = context.interactive,
                          .showProgress = !options.quiet});
  const auto start = std::chrono::system_clock::now();
  CRecordingOutput recording(output, context.prepared.report.get(), target, start);
  DeviceResult result =
      RunOnDevice(engine, recording, options.fleet, LoopTime{}, target, context.interrupt);
  result.seconds = result.report.totalSeconds;
  if (context.prepared.report)
    context.prepared.report->Write(RowOf(result, start, std::chrono::system_clock::now()));
  output.EndProgress();
  const int signal = context.signal;
  const std::string recordError =
      context.prepared.report ? context.prepared.report->Error() : std::string();
  const int exitCode =
      ExitCodeWithRecord(ExitCodeOnSignal(result.exitCode, signal), !recordError.empty());
  const std::string where = address + ":" + std::to_string(target.port);
  if (options.fleet.dryRun && (result.current || result.wouldUpgrade)) {
    PrintDryRunEnd(result, where);
  } else if (result.current) {
    std::fprintf(stderr,
                 "velmar-upgrade: %s already holds this firmware: left alone\n"
                 "  (--skip-current); nothing was changed.\n",
                 where.c_str());
  } else {
    PrintEnd(result.report, where, signal);
  }
  if (!recordError.empty())
    std::fprintf(stderr, "velmar-upgrade: --report: %s: the record lacks this run's row\n",
                 recordError.c_str());
  if (options.json) {
    const RunSettings settings{.address = address,
                               .port = target.port,
                               .programFrame = options.fleet.run.retry.programFrame,
                               .adaptive = options.fleet.run.adaptive,
                               .dryRun = options.fleet.dryRun};
    auto document = DeviceJson(result, settings, firmware.Figures(), exitCode);
    if (context.prepared.report)
      document["record_error"] = recordError.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(recordError);
    std::cout << document.dump() << std::endl;
  }
  return exitCode;
}

}  // namespace velmar
