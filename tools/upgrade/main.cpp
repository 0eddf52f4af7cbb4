// velmar-upgrade: the window's upgrade workflow without a window, for scripts and benches.
// stdout carries the result (the log, or with --json one JSON document); stderr the person's
// view (progress, messages, and with --json the log).
// main() reads and checks the whole command line first, then hands it to one function per mode.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "engine/loader_engine.h"
#include "link/main_guard.h"
#include "tools/upgrade/command_line.h"
#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"
#include "tools/upgrade/fleet_console.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/report_view.h"
#include "tools/upgrade/scan.h"
#include "tools/upgrade/terminal_output.h"
#include "upgrade/upgrade_runner.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"
#include "workflow/upgrade_workflow.h"

namespace {

using velmar::CommandLine;

std::atomic<bool> gInterrupted{false};
std::atomic<int> gSignal{0};
void OnSignal(int number) {
  gSignal = number;
  gInterrupted = true;
}

#ifdef _WIN32
// Set when the run has ended and main returns; a closing console waits for it.
std::atomic<bool> gFinished{false};

// Ctrl-C, Ctrl-Break and a closing console window arrive here, on a thread of their own.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      OnSignal(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      OnSignal(velmar::kSignalTerminalClosed);
      // Windows ends the process when this returns, and after about 5 s at the latest: hold
      // it until the run has stopped and told the Velmar so.
      for (int tenths = 0; tenths < 45 && !gFinished; ++tenths) Sleep(100);
      return TRUE;
    default:
      return FALSE;
  }
}
#endif

void HandleSignals() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  std::signal(SIGTERM, OnSignal);
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // A closed terminal ends the run as Ctrl-C does; under nohup the hang-up stays ignored.
  if (std::signal(SIGHUP, OnSignal) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
  // A reader that left early (| head, | grep -m1) must not kill an upgrade half way.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

class StderrReporter final : public velmar::ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view title) override {
    std::cerr << "velmar-upgrade: " << (title.empty() ? "Error" : title) << ": " << text << "\n";
  }
};

void PrintInfo(const velmar::ImageFigures& image, bool json) {
  if (json) {
    std::cout << velmar::ImageJson(image).dump() << "\n";
    return;
  }
  if (image.file.empty()) {
    std::printf("firmware: %s\nrelease date: %s\n", velmar::kFirmwareVersion, velmar::kReleaseDate);
  } else {
    std::printf("firmware file: %s\n", image.file.c_str());
  }
  std::printf("sha256: %s\n", image.sha256.c_str());
  if (image.signedBy.empty()) {
    std::printf("signed: no\n");
  } else {
    std::printf("signed: yes (%s)\nsigned by: %s\n", image.signature.c_str(),
                image.signedBy.c_str());
  }
  std::printf("records: %u\nframes: %u\n", image.records,
              (image.records + velmar::CLoaderEngine::kRecordsPerFrame - 1) /
                  velmar::CLoaderEngine::kRecordsPerFrame);
  std::printf("image start: 0x%08X\nimage length: %u\nimage crc: 0x%04X\n", image.start,
              image.length, image.crc);
}

// The last word on stderr when a run did not get what it was asked for: what happened, and
// what the Velmar is left with.
void PrintEnd(const velmar::UpgradeReport& r, const std::string& where, int signal) {
  using velmar::Outcome;
  std::string text;
  switch (r.outcome) {
    case Outcome::Verified:
      return;
    case Outcome::NoResponse:
      text = (r.cause != velmar::SendError::None ? "cannot reach " : "no response from ") + where +
             " " + velmar::StepPhrase(r.failedAt);
      if (r.cause != velmar::SendError::None)
        text += std::string("\n  Every send of it failed: ") + velmar::SendErrorName(r.cause) + ".";
      break;
    case Outcome::VerificationFailed:
      text = r.mode == velmar::RunMode::Verify
                 ? "the Velmar does not hold this firmware"
                 : "verification failed: the Velmar's CRC differs from the image's";
      break;
    case Outcome::Interrupted:
      text = signal == SIGINT ? "interrupted " : signal == SIGTERM ? "terminated " : "stopped ";
      text += velmar::StepPhrase(r.failedAt);
#ifdef _WIN32
      if (signal != SIGINT && signal != SIGTERM) text += ": the console window was closed";
#else
      if (signal != SIGINT && signal != SIGTERM) text += ": the terminal was closed";
#endif
      break;
  }
  std::fprintf(stderr, "velmar-upgrade: %s\n", text.c_str());
  if (const char* left = velmar::LeftWith(r)) {
    std::fprintf(stderr,
                 "  %s\n  It stays in bootloader mode: run velmar-upgrade again to recover it.\n",
                 left);
  } else if (r.outcome == Outcome::Interrupted) {
    std::fprintf(stderr, "  Nothing was changed on the Velmar.\n");
  }
}

// The figures of the image the run programs (or would); its range when laid out already.
velmar::ImageFigures FiguresOf(const CommandLine& line,
                               const std::optional<velmar::ImageRange>& range = std::nullopt) {
  StderrReporter reporter;
  velmar::CLoaderEngine engine(line.table, reporter);
  if (range) engine.UseImageRange(*range);
  velmar::ImageFigures image;
  image.file = line.hexPath;
  image.sha256 = line.sha256;
  image.signature = line.signedBy.empty() ? std::string() : line.signaturePath;
  image.signedBy = line.signedBy;
  image.records = engine.RecordCount();
  engine.ImageRange(image.start, image.length, image.crc);
  return image;
}

int RunInfo(const CommandLine& line) {
  PrintInfo(FiguresOf(line), line.json);
  return velmar::kExitDone;
}

int RunScan(const CommandLine& line) {
  return velmar::ExitCodeOnSignal(velmar::RunScan(*line.scan, line.port, line.json, gInterrupted),
                                  gSignal);
}

// Several devices: given, or found by a scan whose list comes first, as --scan alone prints it.
int RunFleet(const CommandLine& line) {
  std::vector<velmar::DeviceTarget> targets = line.targets;
  if (line.scan) {
    std::vector<velmar::ScanHit> found;
    const int code = velmar::RunScan(*line.scan, line.port, line.json, gInterrupted, &found);
    if (code != velmar::kExitDone) return velmar::ExitCodeOnSignal(code, gSignal);
    for (const velmar::ScanHit& hit : found) targets.push_back({hit.address, line.port});
  }
  velmar::FleetOptions fleet{line.run,    line.jobs,        line.skipCurrent,
                             line.canary, line.maxFailures, line.unansweredOk};
  // One layout of the firmware for the devices and the report alike.
  fleet.run.shared = std::make_shared<velmar::CSharedLayout>(line.table);
  velmar::FleetConsoleOptions console{line.json, !line.quiet && IsTerminal(stderr), !line.quiet,
                                      FiguresOf(line, fleet.run.shared->Range()),
                                      line.run.retry.programFrame};
  return velmar::RunFleet(line.table, std::move(targets), std::move(fleet), console, gInterrupted,
                          gSignal, line.report.get());
}

// One device: an upgrade, a --probe or a --verify, as line.run.mode says.
int RunSingle(const CommandLine& line) {
  const velmar::DeviceTarget target = line.targets.front();
  const std::string address = velmar::DottedAddress(target.address);
  StderrReporter reporter;
  velmar::CLoaderEngine engine(line.table, reporter);
  // With --json the log joins the person's view on stderr, and stdout holds the document alone.
  velmar::CTerminalOutput output(line.json ? stderr : stdout, stderr,
                                 !line.quiet && IsTerminal(stderr), !line.quiet);
  const auto start = std::chrono::system_clock::now();
  velmar::CRecordingOutput recording(output, line.report.get(), target, start);
  velmar::CUpgradeRunner runner(engine, recording, line.run);
  const velmar::UpgradeReport report = runner.Run(target.address, target.port, gInterrupted);
  if (line.report) {
    velmar::DeviceResult result;
    result.target = target;
    result.report = report;
    result.ran = true;
    result.seconds = report.totalSeconds;
    line.report->Write(velmar::RowOf(result, start, std::chrono::system_clock::now()));
  }
  output.EndProgress();
  const int signal = gSignal;
  const std::string recordError = line.report ? line.report->Error() : std::string();
  const int exitCode = velmar::ExitCodeWithRecord(
      velmar::ExitCodeOnSignal(velmar::ExitCode(report.outcome), signal), !recordError.empty());
  PrintEnd(report, address + ":" + std::to_string(target.port), signal);
  if (!recordError.empty())
    std::fprintf(stderr, "velmar-upgrade: --report: %s: the record lacks this run's row\n",
                 recordError.c_str());
  if (line.json) {
    velmar::RunSettings settings{address, target.port, line.run.retry.programFrame};
    auto document = velmar::ReportJson(report, settings, FiguresOf(line), exitCode);
    if (line.report) {
      document["record_error"] = nullptr;
      if (!recordError.empty()) document["record_error"] = recordError;
    }
    std::cout << document.dump() << std::endl;
  }
  return exitCode;
}

int Dispatch(int argc, char** argv) {
  CommandLine line;
  if (const auto refused = velmar::ParseCommandLine(argc, argv, line)) return *refused;
  // --info writes a few lines and ends: a reader that leaves early may end it as it ends cat.
  if (line.mode != velmar::CliMode::Info) HandleSignals();
  switch (line.mode) {
    case velmar::CliMode::Info:
      return RunInfo(line);
    case velmar::CliMode::Scan:
      return RunScan(line);
    case velmar::CliMode::Fleet:
      return RunFleet(line);
    case velmar::CliMode::Single:
      return RunSingle(line);
  }
  return velmar::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = velmar::GuardMain("velmar-upgrade", [&] { return Dispatch(argc, argv); });
#ifdef _WIN32
  gFinished = true;
#endif
  return code;
}
