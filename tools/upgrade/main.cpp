// velmar-upgrade: the window's upgrade workflow without a window, for scripts and benches.
// stdout carries the result (the log, or with --json one JSON document); stderr the person's
// view (progress, messages, and with --json the log).
// main() parses the whole command line once, reads the files it names, then runs the row of
// the table of modes the options chose.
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
#include <csignal>
#include <cstdio>
#include <iostream>

#include "link/main_guard.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/modes.h"
#include "tools/upgrade/options.h"
#include "tools/upgrade/prepared_run.h"
#include "tools/upgrade/rerun_command.h"
#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"

namespace {

using velmar::Mode;
using velmar::ModeContext;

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

struct ModeRow {
  Mode mode;
  int (*run)(const ModeContext&);
  bool handlesSignals;  // --info writes a few lines and ends: a reader that leaves may end it
};

constexpr ModeRow kModes[] = {
    {Mode::Info, velmar::RunInfo, false},    {Mode::Scan, velmar::RunScan, true},
    {Mode::Probe, velmar::RunSingle, true},  {Mode::Verify, velmar::RunSingle, true},
    {Mode::DryRun, velmar::RunSingle, true}, {Mode::Upgrade, velmar::RunSingle, true},
    {Mode::Fleet, velmar::RunFleet, true},
};

// A refusal: its message on stderr and, when the run asked for JSON, one document on stdout
// too, so a script that reads stdout learns the reason as well.
int Refuse(bool json, const std::string& reason) {
  std::cerr << velmar::WrapLines("velmar-upgrade: " + reason) << "\n";
  if (json) std::cout << velmar::RefusalJson(reason).dump() << std::endl;
  return velmar::kExitUsage;
}

int Dispatch(int argc, char** argv) {
  velmar::ParseResult parsed = velmar::ParseOptions(argc, argv);
  if (!parsed.options) {
    std::cout << parsed.out;
    std::cerr << parsed.error;
    if (parsed.exitCode == velmar::kExitUsage && parsed.json)
      std::cout << velmar::RefusalJson(parsed.reason).dump() << std::endl;
    return parsed.exitCode;
  }
  const velmar::Options& options = *parsed.options;
  velmar::PreparedRun prepared;
  if (const auto refused = velmar::Prepare(options, prepared))
    return Refuse(options.json, *refused);
  if (prepared.log) prepared.log->Begin(argc, argv);
  for (const ModeRow& row : kModes) {
    if (row.mode != options.mode) continue;
    if (row.handlesSignals) HandleSignals();
    const ModeContext context{.options = options,
                              .prepared = prepared,
                              .interrupt = gInterrupted,
                              .signal = gSignal,
                              .interactive = !options.quiet && IsTerminal(stderr),
                              .program = velmar::ProgramWord(argv[0]),
                              .kept = velmar::KeptArguments(argc, argv)};
    const int code = row.run(context);
    if (prepared.log) prepared.log->End(code);
    return code;
  }
  return velmar::kExitSoftware;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = velmar::GuardMain("velmar-upgrade", [&] { return Dispatch(argc, argv); });
#ifdef _WIN32
  gFinished = true;
#endif
  return code;
}
