#pragma once
// The command line's checked stream: one unit of work that owns an upgrade's stream from the
// erase's answer to its end. It earns the departures from the window's flow on this device (a
// small range's CRC asked beside the first frames), pauses the stream at checkpoints and asks
// the device's CRC of what it should hold, seeks back where it differs, asks the configuration
// words by their own CRC, and for a resume finds the frames the device holds. Its end is
// delivered once to its owner, which asks the final question.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loader_engine.h"
#include "upgrade/checkpoint_policy.h"
#include "upgrade/crc_timing.h"
#include "upgrade/queued_sink.h"
#include "upgrade/stream_layout.h"
#include "upgrade/upgrade_report.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

struct StreamEnd {
  enum class Kind : uint8_t {
    Completed,         // every frame sent and answered: the final question follows
    GivenUp,           // the stream ended unfinished; the final question if the device answers
    CheckUnanswered,   // a checkpoint's CRC request ran out of tries
    SearchUnanswered,  // a resume's search request ran out of tries
  };
  Kind kind = Kind::Completed;
  bool deviceAnswers = true;  // GivenUp: the last command before it was answered
};

class IStreamOwner {
 public:
  virtual ~IStreamOwner() = default;
  virtual void StreamLog(std::string_view line) = 0;
  virtual void OnStreamEnd(const StreamEnd& end) = 0;
};

struct CheckedStreamOptions {
  RetryPolicy retry;
  uint32_t checkpointEvery = 0;
  bool resume = false;
  // Starts as the window's stream and turns checkpoints and timed resends on only once the
  // device has answered a small erased range's CRC rightly and fast enough.
  bool earnDepartures = false;
  std::optional<ResendTiming> adaptive;
};

class CCheckedStream {
 public:
  CCheckedStream(CLoaderEngine& engine, CUpgradeWorkflow& workflow, IStreamOwner& owner,
                 const CStreamLayout& layout, CheckedStreamOptions options, IClock& clock,
                 UpgradeReport& report, CCrcTiming& timing);

  // The device answered the version request: a full upgrade, or a resume's search first.
  void Begin();
  // A notification the stream takes for itself; false: the owner's (the workflow's) to handle.
  bool Take(const CQueuedSink::Notification& n);
  // The erase that starts a full upgrade, unanswered after earlyMs, is followed by a version
  // request beside it; a device that answers that is idle (the erase or its answer was lost),
  // and gets the erase once more at once. A device busy erasing answers it after the erase,
  // or drops it: it gets no copy.
  void AskIdleDuringErase(uint64_t earlyMs) { idleAskMs_ = earlyMs; }
  // Called each turn of the owner's loop: the probe's copies and judgement.
  void Service();
  // The owner's loop turns faster while the probe is out.
  bool Probing() const { return flow_ == Flow::Asked || flow_ == Flow::Judging; }
  // A CRC request of the stream's own is the current command (the bar must not show its tries).
  bool Checking() const { return step_ != Step::Streaming && step_ != Step::Idle; }
  // A resume's search or its checks, shown as verifying.
  bool Searching() const;

  // What the final question must know of the stream's own CRC requests.
  bool OtherCrcsAsked() const { return crcAsked_; }
  bool ImageCrcSeen() const { return imageCrcSeen_; }
  bool Confirmed() const { return checkpoints_ && checkpoints_->Confirmed(); }
  uint64_t LastSpanAnswerMs() const { return lastSpanAnswerMs_; }
  // The checkpoints' figures, for the report.
  void Count(UpgradeReport& report) const;

 private:
  // The unit's one step: streaming, or which of its own CRC requests is out.
  enum class Step : uint8_t { Idle, Streaming, Checkpoint, Config, ResumeProbe, Search, Tail };
  // What the device has shown so far.
  enum class Flow : uint8_t { None, Asked, Judging, Earned, Plain };

  void StartFullUpgrade();
  void StartResume();
  void NextSearchStep();
  void AskTailPart();
  void StartStreamAt(uint32_t frame);

  void AskProbe(const std::vector<uint8_t>& eraseCopy);
  void SendProbe();
  void OnProbeAnswer(std::optional<uint16_t> deviceCrc);
  void JudgeProbe(bool streamEnded);
  void DecideFlow(bool earned, const std::string& why);
  bool CheckpointsTooSlow() const;
  // Frames in flight after a checkpoint: more when the span since the last took all it was
  // sent, one when it did not. True when the grant grew, to be tried over a short span.
  bool GrantWindow(const CLoaderEngine::Span& span, bool matched);
  // The pass's pause dropped after a matching checkpoint whose span kept up.
  void GrantPace(const CLoaderEngine::Span& span, bool keptUp);
  void DropCheckpoints(const std::string& why);

  bool ConfigChecksOn() const { return flow_ == Flow::Earned && checkpoints_ != nullptr; }
  bool AskConfigRuns(uint32_t next);
  void AskNextConfigRun();
  void OnConfigAnswer(uint16_t deviceCrc);

  void AskCrc(uint32_t start, uint32_t end, uint16_t crc, Step step);
  void StopStream(uint32_t next, bool unanswered);
  // Sets where the stream pauses next, going on from frame `next`: the policy's checkpoint, or
  // before and after a frame that writes outside the range, whose own answer must be heard.
  void PauseFor(uint32_t policyPause, uint32_t next, bool afterResend);
  void OnCrcAnswer(uint16_t deviceCrc);
  void OnCheckpointAnswer(uint16_t deviceCrc);
  // The one place the stream goes on after a check: on with the next frame, or back to `frame`.
  void GoOn();
  void SeekTo(uint32_t frame);
  void End(StreamEnd end);
  void LogCheckpoints();

  CLoaderEngine& engine_;
  CUpgradeWorkflow& workflow_;
  IStreamOwner& owner_;
  const CStreamLayout& layout_;
  CheckedStreamOptions options_;
  IClock& clock_;
  UpgradeReport& report_;
  CCrcTiming& timing_;
  std::unique_ptr<CCheckpointPolicy> checkpoints_;

  Step step_ = Step::Idle;
  Flow flow_ = Flow::None;
  uint16_t expectedCrc_ = 0;
  uint64_t askedAtMs_ = 0;  // when the pending request went out
  uint32_t askLength_ = 0;  // and the range it asks for
  bool crcAsked_ = false;   // some CRC request of the stream's own went out
  bool imageCrcSeen_ = false;
  uint64_t lastSpanAnswerMs_ = 0;
  bool stopUnanswered_ = false;  // the pending checkpoint follows a frame that ran out of tries
  uint32_t stopFrame_ = 0;       // the frame before which the pending checkpoint stopped

  // The resume's search: the device holds the first searchLow_ frames and not searchHigh_ + 1.
  uint32_t searchLow_ = 0;
  uint32_t searchHigh_ = 0;
  uint32_t searchMid_ = 0;
  uint32_t resumeAt_ = 0;
  uint32_t tailAt_ = 0;         // the erased tail is checked from here
  uint16_t firstWord_[2] = {};  // the CRCs of the range's first word: as held, and erased
  bool resumed_ = false;        // the stream resumed and no checkpoint has matched since
  uint32_t resumeMisses_ = 0;   // checkpoints that differed since the resume
  bool paceLost_ = false;       // a check differed while frames went out without the pause
  uint32_t paceHoldOff_ = 0;    // matching checkpoints before the pause is dropped again
  uint32_t paceWait_ = 1;
  uint64_t pacedAnswers_ = 0;   // program frames answered in spans sent with the pause
  uint64_t pacedResends_ = 0;   // and of those, sent again
  uint32_t windowHoldOff_ = 0;  // matching checkpoints before frames in flight are tried again
  uint32_t windowWait_ = 1;     // and how many the next failure holds them off

  // The erase's version request beside it.
  uint64_t eraseAskedMs_ = 0;
  uint64_t idleAskMs_ = 0;    // 0: no version request beside the erase
  bool idleAsked_ = false;    // it went out
  bool eraseCopied_ = false;  // and the device's answer brought the erase's copy

  // The probe.
  std::vector<uint8_t> eraseCopy_;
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
  uint32_t checkSamples_ = 0;  // checkpoints answered before any copy

  // The configuration runs still to ask before the stream goes on past configNext_; frames
  // below configChecked_ had theirs matched; configRetried_ frames were sent again once.
  struct ConfigAsk {
    uint32_t frame;
    uint32_t run;
  };
  std::vector<ConfigAsk> configAsks_;
  uint32_t configNext_ = 0;
  uint32_t configChecked_ = 0;
  std::vector<uint32_t> configRetried_;
};

}  // namespace velmar
