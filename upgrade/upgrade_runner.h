#pragma once
// One unattended run: connects, presses Upgrade as soon as the device answers, and runs the
// window's workflow controller to its end, driven by a loop instead of a GUI. A probe stops at
// the device's answer; a verify asks only for the device's CRC.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/loader_engine.h"
#include "upgrade/checked_stream.h"
#include "upgrade/crc_timing.h"
#include "upgrade/exit_codes.h"
#include "upgrade/final_check.h"
#include "upgrade/queued_sink.h"
#include "upgrade/stream_layout.h"
#include "upgrade/upgrade_report.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

struct RunOptions {
  RunMode mode = RunMode::Upgrade;
  RetryPolicy retry = kDefaultRetryPolicy;
  std::string firmwareName;  // how the log names the firmware; empty: "v2.0.1"
  // Frames between stream checkpoints; 0: none, the stream as the window runs it.
  uint32_t checkpointEvery = 0;
  // Skip the erase and the frames the device already holds (streams with checkpoints).
  bool resume = false;
  // Program frames resent on a timer learned from the device's answers; nothing: retry's
  // fixed tries and delay.
  std::optional<ResendTiming> adaptive;
  // The default: an upgrade starts as the window streams (retry's tries and delay, no
  // checkpoints) and turns on the checkpoints and timed resends above only once this device
  // has answered a CRC request of a small erased range rightly, and fast enough for them to
  // pay; a frame that sets an address base is then held only by its own answer. Without it
  // they are on from the first frame, as asked.
  bool earnDepartures = false;
  // The firmware's range and layout, laid out once for every run that shares them (a fleet's);
  // empty: the run lays out its own.
  std::shared_ptr<CSharedLayout> shared;
};

// The checkpoints of a --resume run without --checkpoint.
inline constexpr uint32_t kResumeCheckpointEvery = 64;
// The command line's checkpoints when neither --checkpoint nor --plain is given.
inline constexpr uint32_t kDefaultCheckpointEvery = 64;

// The default's erase: a version request goes beside it when its answer has not come within
// this many times the version answer's time, and never sooner than the floor (an erase takes
// the device far longer than an answer); its answer brings the erase's copy. That wait, or 0
// (none) when it is not below the erase's own delay.
inline constexpr uint64_t kEarlyEraseFloorMs = 500;
inline constexpr uint64_t kEarlyEraseTimes = 20;
uint16_t EarlyEraseMs(uint64_t versionMs, const Tries& erase);

// "at the version request", "while programming", ...: how a message places a step.
const char* StepPhrase(Step step);

// What the runner shows: log lines as the window would add them, and the progress bar.
class IRunnerOutput {
 public:
  virtual ~IRunnerOutput() = default;
  virtual void LogLine(std::string_view line) = 0;
  virtual void Progress(Step step, uint32_t position, uint32_t maximum) = 0;
};

class CUpgradeRunner final : private IWorkflowView, private IStreamOwner {
 public:
  // The engine's worker is stopped without the window's wait: the run ends when it has ended.
  // `time` is the clock the engine reads, and the wait on it.
  CUpgradeRunner(CLoaderEngine& engine, IRunnerOutput& output, RunOptions options = {},
                 LoopTime time = {});
  ~CUpgradeRunner() override;
  // Runs to an outcome; `interrupt` is polled between events (Ctrl-C).
  UpgradeReport Run(uint32_t address, uint16_t port, const std::atomic<bool>& interrupt);

  // The same run a turn at a time, for a loop of the caller's own or a test: Begin connects,
  // each Turn handles at most one notification and the timers due (false once the run has
  // ended), End disconnects and hands over the report.
  void Begin(uint32_t address, uint16_t port);
  bool Turn(const std::atomic<bool>& interrupt);
  UpgradeReport End();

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

  // IStreamOwner: the checked stream's lines and its one end.
  void StreamLog(std::string_view line) override { AppendLog(line); }
  void OnStreamEnd(const StreamEnd& end) override;

  // The workflow's step, or the CRC requests that a resume's search stages on its own.
  Step CurrentStep() const;
  // Adds the time since the last call to the step the run was in.
  void CountTime();
  void Handle(const CQueuedSink::Notification& n);
  // The device has answered the version request: upgrade, stop, or ask for its CRC.
  void OnConnected();
  // The erase that follows may get a version request beside it and then its copy, timed from
  // the version answer.
  void UseEarlyErase();
  // The one way a run ends; the first result is the run's.
  void Finish(const UpgradeResult& result);
  // The final question, with tries from the CRC time this device has shown.
  Tries FinalTries();
  void UseFinalTries();
  void AskFinalAgain();
  // The final answer judged before the workflow acts on it; true: held or read past.
  bool HoldFinalAnswer(uint16_t deviceCrc);

  CLoaderEngine& engine_;
  IRunnerOutput& output_;
  RunOptions options_;
  LoopTime time_;
  CQueuedSink sink_;
  CUpgradeWorkflow workflow_;
  uint32_t address_ = 0;
  uint32_t port_ = 0;
  bool enabled_[3] = {true, false, true};
  int timerId_ = -1;
  uint64_t timerPeriodMs_ = 0;
  uint64_t nextTickMs_ = 0;
  Step timedStep_ = Step::Idle;
  uint64_t startMs_ = 0;
  uint64_t stepStartMs_ = 0;
  bool connectedSeen_ = false;
  bool done_ = false;
  UpgradeReport report_;
  const CStreamLayout* layout_ = nullptr;  // the shared one, or ownLayout_
  std::unique_ptr<CStreamLayout> ownLayout_;
  CCrcTiming timing_;
  CFinalCheck final_;
  std::unique_ptr<CCheckedStream> stream_;  // with checkpoints, or to earn them
};

}  // namespace velmar
