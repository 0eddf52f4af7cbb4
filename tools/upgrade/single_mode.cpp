// One device: an upgrade, --probe, --verify or --dry-run. The log on stdout (stderr with
// --json, stdout then holding one JSON document alone), the bar and the last word on stderr.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "engine/loader_engine.h"
#include "engine/shared_worker.h"
#include "link/udp_link.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/log_view.h"
#include "tools/upgrade/modes.h"
#include "tools/upgrade/report_view.h"
#include "tools/upgrade/rerun_command.h"
#include "tools/upgrade/terminal_output.h"
#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

// The person's last words: on stderr within 80 columns, and in --log's file as they are.
class CSpeaker {
 public:
  explicit CSpeaker(CRunLog* log) : log_(log) {}
  // `text` wrapped at words.
  void Say(const std::string& text) {
    std::fprintf(stderr, "%s\n", WrapWords(text).c_str());
    if (log_ != nullptr) log_->Line({}, text);
  }
  // Lines laid out already.
  void SayLines(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    if (log_ != nullptr) log_->Line({}, text);
  }
  // A command to type: on stderr as lines that still run pasted, in the file on one.
  void Command(const std::string& command) {
    std::fputs(CommandLines(command).c_str(), stderr);
    if (log_ != nullptr) log_->Line({}, "    " + command);
  }

 private:
  CRunLog* log_;
};

class StderrReporter final : public ILinkReporter {
 public:
  explicit StderrReporter(CRunLog* log) : log_(log) {}
  void ShowError(std::string_view text, std::string_view title) override {
    const std::string said = "velmar-upgrade: " + std::string(title.empty() ? "Error" : title) +
                             ": " + std::string(text);
    std::cerr << WrapWords(said) << "\n";
    if (log_ != nullptr) log_->Line({}, said);
  }

 private:
  CRunLog* log_;
};

// The last word on stderr: the verdict, or what happened, what the Velmar is left with and what
// to type or check next. `rerun` is the command that runs this upgrade again on the device.
void PrintEnd(CSpeaker& speaker, const UpgradeReport& r, const std::string& where, uint16_t port,
              int signal, const std::string& firmware, const std::string& rerun) {
  std::string text;
  std::string next;
  switch (r.outcome) {
    case Outcome::Verified:
      speaker.Say("velmar-upgrade: " + VerdictLine(r, where, firmware));
      return;
    case Outcome::NoResponse:
      text = (r.cause != SendError::None ? "cannot reach " : "no response from ") + where + " " +
             StepPhrase(r.failedAt);
      if (r.cause != SendError::None)
        text += std::string(". Every send of it failed: ") + SendErrorName(r.cause) + ".";
      // A device that never answered may not be in bootloader mode, or not be reachable.
      if (r.failedAt == Step::Connecting) {
        next = NoAnswerAdvice(port, r.cause != SendError::None) + "\n";
      }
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
  speaker.Say("velmar-upgrade: " + text);
  speaker.SayLines(next);
  if (r.outcome == Outcome::VerificationFailed && r.mode == RunMode::Verify) {
    speaker.Say("  If it should, check that the firmware named is the release it was given.");
    speaker.Say("  To put this one on it, run");
    speaker.Command(rerun);
  }
  if (const char* left = LeftWith(r)) {
    speaker.Say(std::string("  ") + left + " It stays in bootloader mode.");
    speaker.Say("  To recover it, run");
    speaker.Command(rerun);
  } else if (r.outcome == Outcome::Interrupted) {
    speaker.Say("  Nothing was changed on the Velmar.");
  }
}

// A dry run that reached the device: what a real run would do with it.
void PrintDryRunEnd(CSpeaker& speaker, const DeviceResult& result, const std::string& where) {
  const UpgradeReport& r = result.report;
  const std::string bootloader = r.versionMajor < 0
                                     ? std::string()
                                     : " (bootloader " + std::to_string(r.versionMajor) + "." +
                                           std::to_string(r.versionMinor) + ")";
  speaker.Say("velmar-upgrade: dry run: every check passed; nothing was erased.");
  if (result.current) {
    speaker.Say("  " + where + bootloader + " already holds this firmware.");
  } else {
    speaker.SayLines("  " + where + bootloader +
                     " holds other firmware: a run without\n  --dry-run would upgrade it.\n");
  }
}

}  // namespace

int RunSingle(const ModeContext& context) {
  const Options& options = context.options;
  const CFirmware& firmware = context.prepared.firmware;
  const DeviceTarget target = context.prepared.targets.front();
  const std::string address = DottedAddress(target.address);
  CRunLog* log = context.prepared.log.get();
  CSpeaker speaker(log);
  StderrReporter reporter(log);
  CUdpLink link(reporter);
  // The fleet's worker, for one engine: it paces the passes as the engine's own worker would,
  // and lets a device that has earned it get each next frame without the pause.
  CSharedWorker worker;
  const std::unique_ptr<IWorkerHost> host = worker.HostFor(link);
  CLoaderEngine engine(firmware.Table(), SystemClock(), link);
  engine.SetWorkerHost(host.get());
  // With --json the log joins the person's view on stderr, and stdout holds the document alone.
  CTerminalOutput output({.log = options.json ? stderr : stdout,
                          .progress = stderr,
                          .interactive = context.interactive,
                          .showProgress = !options.quiet});
  const std::string where = address + ":" + std::to_string(target.port);
  // The same run again on this device, picking up what it holds (a --verify: the upgrade).
  const std::string rerun = RerunCommand(context.program, {target}, context.kept,
                                         {.resume = options.fleet.run.mode == RunMode::Upgrade});
  output.SetDevice(where, rerun);
  output.WatchInterrupt(context.interrupt);
  const auto start = std::chrono::system_clock::now();
  CRecordingOutput recording(output, context.prepared.report.get(), target, start);
  std::optional<CLoggedOutput> logged;
  if (log != nullptr) logged.emplace(recording, *log, LogDeviceName(target), rerun);
  IRunnerOutput& shown = logged ? static_cast<IRunnerOutput&>(*logged) : recording;
  DeviceResult result =
      RunOnDevice(engine, shown, options.fleet, LoopTime{}, target, context.interrupt);
  result.seconds = result.report.totalSeconds;
  if (context.prepared.report)
    context.prepared.report->Write(RowOf(result, start, std::chrono::system_clock::now()));
  const int signal = context.signal;
  output.EndProgress(result.report.outcome == Outcome::Interrupted);
  const std::string recordError =
      context.prepared.report ? context.prepared.report->Error() : std::string();
  const int exitCode =
      ExitCodeWithRecord(ExitCodeOnSignal(result.exitCode, signal), !recordError.empty());
  if (options.fleet.dryRun && (result.current || result.wouldUpgrade)) {
    PrintDryRunEnd(speaker, result, where);
  } else if (result.current) {
    speaker.SayLines("velmar-upgrade: " + where +
                     " already holds this firmware: left alone\n"
                     "  (--skip-current); nothing was changed.\n");
  } else {
    PrintEnd(speaker, result.report, where, target.port, signal,
             options.fleet.run.firmwareName.empty() ? std::string("v") + kFirmwareVersion
                                                    : options.fleet.run.firmwareName,
             rerun);
  }
  if (!recordError.empty())
    speaker.Say("velmar-upgrade: --report: " + recordError + ": the record lacks this run's row");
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
