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
#include "upgrade/checkpoint_policy.h"
#include "upgrade/exit_codes.h"
#include "upgrade/queued_sink.h"
#include "upgrade/stream_layout.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

enum class RunMode : uint8_t {
  Upgrade,  // erase, program, verify, start
  Probe,    // the version request only
  Verify,   // the version request, then the CRC request: nothing erased, nothing started
};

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

// "at the version request", "while programming", ...: how a message places a step.
const char* StepPhrase(Step step);

struct UpgradeReport {
  RunMode mode = RunMode::Upgrade;
  // Verified also stands for a probe the device answered and a verify whose CRC matched;
  // VerificationFailed for a verify whose CRC differed.
  Outcome outcome = Outcome::NoResponse;
  Step failedAt = Step::Connecting;  // the step the run ended in; meaningful unless verified
  // Why no send of the unanswered command got out, when each failed the same named way.
  SendError cause = SendError::None;
  int versionMajor = -1;
  int versionMinor = -1;
  std::optional<uint16_t> deviceCrc;  // the device's CRC of the image range, when it answered
  double phaseSeconds[4] = {};        // Connecting, Erasing, Programming, Verifying and Starting
  double totalSeconds = 0;
  CLoaderEngine::Counters counters;
  uint32_t records = 0;
  // With checkpoints: how many were checked, the jumps back to the last that matched, and the
  // frames that went out again for them.
  uint32_t checkpointEvery = 0;
  uint32_t checkpoints = 0;
  uint32_t jumpsBack = 0;
  uint32_t framesResent = 0;
  // With --resume: where the stream resumed (nothing for a full upgrade), the first address it
  // wrote, and the CRC requests that found it.
  bool resumeAsked = false;
  std::optional<uint32_t> resumeFrame;
  uint32_t resumeAddress = 0;
  uint32_t resumeRequests = 0;
  // Adaptive resends: the timing asked for and the timer's figures at the end of its use
  // (nothing with fixed resends); fellBack when the run went on in the plain flow.
  std::optional<ResendTiming> resendTiming;
  std::optional<CResendTimer::Estimate> resendEstimate;
  bool fellBack = false;
  // What the run earned from this device: span checkpoints and timed resends, or the window's
  // flow (nothing earned, or not asked for); why, in the log's words; and how long the device
  // took for the small range it was asked first (-1: no answer, or not asked).
  bool checked = false;
  std::string flowReason;
  double probeMs = -1;
  uint32_t probeRequests = 0;    // the small range's CRC requests sent
  uint32_t configRequests = 0;   // CRC requests of the configuration words
  bool erased = false;           // an erase was sent
  bool streamCompleted = false;  // every frame was sent and answered
  double longestCrcMs = -1;      // the longest any CRC answer took, the final's included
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
  // The engine's worker is stopped without the window's wait: the run ends when it has ended.
  // `time` is the clock the engine reads, and the wait on it.
  CUpgradeRunner(CLoaderEngine& engine, IRunnerOutput& output, RunOptions options = {},
                 LoopTime time = {});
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

  // The workflow's step, or the CRC request that a verify stages on its own.
  Step CurrentStep() const;
  // Adds the time since the last call to the step the run was in.
  void CountTime();
  // What the device answered or left unanswered, taken before the workflow sees it.
  void Handle(const CQueuedSink::Notification& n);
  // The device has answered the version request: upgrade, stop, or ask for its CRC.
  void OnConnected();
  // The one way a run ends; the first result is the run's.
  void Finish(const UpgradeResult& result);

  // What this device has shown: the CRC of a small erased range, asked beside the stream's
  // first frames.
  enum class Probe : uint8_t { None, Asked, Judging, Earned, Plain };
  void AskProbe(const std::vector<uint8_t>& eraseCopy);
  void SendProbe();
  // The probe's answer (nothing: given up): checkpoints and timed resends on, or the plain flow,
  // or, for an answer slower than a loopback's, a judgement against the first frames' pace.
  void OnProbeAnswer(std::optional<uint16_t> deviceCrc);
  void JudgeProbe(bool streamEnded);
  void DecideFlow(bool earned, const std::string& why);
  // Sends the probe again once frames sent after it were answered, so its answer is overdue;
  // gives it up after its last copy.
  void ServiceProbe();
  // The checkpoints cost this device more than they can save: the rest of the stream as the
  // window sends it.
  bool CheckpointsTooSlow();
  void DropCheckpoints(const std::string& why);
  // A CRC answer that an earlier request's copy may have drawn: it says nothing of the current
  // one. Counted off against the copies that request left unanswered.
  void NoteCopies(uint16_t deviceCrc);
  bool IsStaleCopy(uint16_t deviceCrc);

  // The configuration words a frame wrote, asked by their own CRC on a device that has shown it
  // answers any range: no CRC of the image range sees them. True while one is asked.
  bool ConfigChecksOn() const { return probe_ == Probe::Earned && checkpoints_ != nullptr; }
  bool AskConfigRuns(uint32_t next);
  void AskNextConfigRun();
  void OnConfigAnswer(uint16_t deviceCrc);

  // Checkpoints and resume.
  enum class Checking : uint8_t { None, Checkpoint, ResumeProbe, Search, Tail, Config };
  // The erased tail, from the held frames to the window's end, in requests the device answers
  // within a second by the time it has shown.
  void AskTailPart();
  void StartFullUpgrade();
  void StartResume();
  void NextSearchStep();
  void StartStreamAt(uint32_t frame);
  // The stream stopped before frame `next`: ask the device for its CRC.
  void StopStream(uint32_t next, bool unanswered, bool engineAsked);
  void PauseStreamAt(uint32_t frame, bool afterResend);
  // Lets the engine settle the check before `frame` itself when the device matches.
  void ArmCheck(uint32_t frame);
  void OnCheckAnswer(uint16_t deviceCrc);
  void AskCrc(uint32_t start, uint32_t end, uint16_t crc, Checking checking);
  // Hands the stream's end to the workflow, which asks for the CRC of the whole range.
  void EndStream();
  void LogCheckpoints();
  // The checkpoints gave up: a resume that never matched starts over, a device that stopped
  // answering ends as without checkpoints, and one that answers gets the final check.
  void GiveUp();
  // Where the stream pauses next, going on from frame `next`: the policy's checkpoint, or
  // before and after a frame that writes outside the range, whose own answer must be heard.
  uint32_t PauseFor(uint32_t policyPause, uint32_t next) const;
  // A checkpoint's tries for a range of `length` bytes: the CRC request's wait until this
  // device's CRC time is measured.
  Tries CheckpointTries(uint32_t length);
  // The final question's tries: with timed resends and the device's CRC time measured, sent
  // again sooner than the protocol's wait, given up no sooner. UseFinalTries hands them to the
  // workflow, which asks it.
  Tries FinalTries();
  void UseFinalTries();
  // The device's CRC time, from a request answered before it was sent again.
  void MeasureCrcAnswer();
  // A final answer that may be stale, a mismatch or a match not yet sound, is not acted on:
  // wait for late answers, then ask again.
  bool HoldFinalAnswer(const CQueuedSink::Notification& n);
  void AskFinalAgain();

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
  Step timedStep_ = Step::Idle;
  uint64_t stepStartMs_ = 0;
  bool connectedSeen_ = false;
  bool done_ = false;
  UpgradeReport report_;
  const CStreamLayout* layout_ = nullptr;  // the shared one, or ownLayout_
  std::unique_ptr<CStreamLayout> ownLayout_;
  std::unique_ptr<CCheckpointPolicy> checkpoints_;
  Checking checking_ = Checking::None;
  bool stopUnanswered_ = false;  // the pending checkpoint follows a frame that ran out of tries
  bool engineAsked_ = false;     // the engine sent the pending checkpoint's request itself
  uint32_t stopFrame_ = 0;       // the frame before which the pending checkpoint stopped
  uint32_t searchLow_ = 0;       // the device holds the first searchLow_ frames
  uint32_t searchHigh_ = 0;      // and not the first searchHigh_ + 1
  uint32_t searchMid_ = 0;
  uint16_t expectedCrc_ = 0;
  uint32_t resumeAt_ = 0;
  uint32_t tailAt_ = 0;         // the erased tail is checked from here
  uint16_t firstWord_[2] = {};  // the CRCs of the range's first word: as held, and erased
  bool resumed_ = false;        // the stream resumed and no checkpoint has matched since
  uint32_t resumeMisses_ = 0;   // checkpoints that differed since the resume
  uint16_t armedDelayMs_ = 0;   // the first try's wait of the check armed in the engine
  // CRC requests other than the final one were sent: any CRC answer may be a late one.
  bool crcAsked_ = false;
  uint64_t crcAskedAtMs_ = 0;   // when the pending check's request went out
  uint32_t crcAskLength_ = 0;   // and the range it asks for
  uint32_t crcAskDelayMs_ = 0;  // and how long its first try waits
  // The slowest first-try answer seen, per KiB; with adaptive resends the device's CRC time
  // per KiB beyond a frame's answer time, smoothed; -1: none yet.
  double crcMsPerKib_ = -1;
  bool crcAnswered_ = false;        // some CRC request of this run was answered
  uint64_t longestCrcMs_ = 0;       // the longest any CRC answer took
  uint64_t slowestFirstTryMs_ = 0;  // the longest a CRC answer to a first try took
  uint32_t finalAsks_ = 0;          // times the final question was asked
  // An answer to another CRC request carried the image's CRC of the whole range.
  bool imageCrcSeen_ = false;
  std::optional<uint64_t> drainUntilMs_;  // late answers are let through until then

  Probe probe_ = Probe::None;
  std::vector<uint8_t> eraseCopy_;  // the erase's answer, handed on once the probe is out
  uint32_t probeStart_ = 0;
  uint32_t probeLength_ = 0;
  uint16_t probeCrc_ = 0;
  uint32_t probeSends_ = 0;
  uint64_t probeFirstMs_ = 0;
  uint64_t probeLastMs_ = 0;
  uint32_t probeFrame_ = 0;     // the stream's next frame when the probe last went out
  uint64_t streamStartMs_ = 0;  // when the stream's first frame was staged
  uint64_t checkMs_ = 0;        // time the stream stood still for checkpoints
  uint64_t fastestCheckMs_ = UINT64_MAX;
  struct Copies {
    uint16_t deviceCrc;  // what the request's answers carry
    uint32_t left;       // its sends not yet answered
    uint64_t untilMs;    // after this no answer to it can come
    bool probe;          // the probe's: of erased flash, so never the image's CRC
  };
  std::vector<Copies> copies_;
  // The configuration runs still to ask before the stream goes on past `configNext_`; frames
  // below configChecked_ had theirs matched; configRetried_ frames were sent again once.
  struct ConfigAsk {
    uint32_t frame;
    uint32_t run;
  };
  std::vector<ConfigAsk> configAsks_;
  uint32_t configNext_ = 0;
  uint32_t configChecked_ = 0;
  std::vector<uint32_t> configRetried_;
  bool configEngineWentOn_ = false;
  // Until then an answer to an earlier CRC request of unknown value may still come.
  uint64_t unknownCopiesUntilMs_ = 0;
  uint64_t lastSpanAnswerMs_ = 0;  // when a checkpoint's or a search's answer came last
  uint64_t finalAskedAtMs_ = 0;    // when the final question was handed to the workflow
};

}  // namespace velmar
