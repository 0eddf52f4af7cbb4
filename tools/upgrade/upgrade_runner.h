#pragma once
// One unattended upgrade: connects, presses Upgrade as soon as the device answers, and runs
// the window's workflow controller to its end, driven by a loop instead of a GUI.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/loader_engine.h"
#include "tools/upgrade/queued_sink.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

// The command line's exit code for an outcome.
int ExitCode(Outcome outcome);

struct UpgradeReport {
  Outcome outcome = Outcome::NoResponse;
  Step failedAt = Step::Connecting;  // the step the run ended in; meaningful unless verified
  int versionMajor = -1;
  int versionMinor = -1;
  double phaseSeconds[4] = {};  // Connecting, Erasing, Programming, Verifying and Starting
  double totalSeconds = 0;
  CLoaderEngine::Counters counters;
  uint32_t records = 0;
};

// What the runner shows: log lines as the window would add them, and the progress bar.
class IRunnerOutput {
 public:
  virtual ~IRunnerOutput() = default;
  virtual void LogLine(std::string_view line) = 0;
  virtual void Progress(Step step, uint32_t position, uint32_t maximum) = 0;
};

class CUpgradeRunner final : private IWorkflowView {
 public:
  CUpgradeRunner(CLoaderEngine& engine, IRunnerOutput& output);
  // Runs to an outcome; `interrupt` is polled between events (Ctrl-C).
  UpgradeReport Run(uint32_t address, uint16_t port, const std::atomic<bool>& interrupt);

 private:
  // IWorkflowView: the controls exist only as state here.
  void ReadControls() override {}
  uint32_t AddressValue() override { return address_; }
  uint32_t PortValue() override { return port_; }
  void AppendLog(std::string_view line) override;
  void ClearLog() override {}
  void EnableControl(Control control, bool enabled) override;
  bool IsControlEnabled(Control control) override;
  void SetConnectLabel(std::string_view) override {}
  void SetProgress(uint32_t position, uint16_t maximum) override;
  void StartProgressTimer(int id, int periodMs) override;
  void ShowResult(const UpgradeResult& result) override;

  // Adds the time since the last call to the step the workflow was in.
  void CountTime();

  CLoaderEngine& engine_;
  IRunnerOutput& output_;
  CQueuedSink sink_;
  CUpgradeWorkflow workflow_;
  uint32_t address_ = 0;
  uint32_t port_ = 0;
  bool enabled_[3] = {true, false, true};
  int timerId_ = -1;
  std::chrono::milliseconds timerPeriod_{0};
  Step timedStep_ = Step::Idle;
  std::chrono::steady_clock::time_point stepStart_;
  bool done_ = false;
  UpgradeReport report_;
};

}  // namespace velmar
