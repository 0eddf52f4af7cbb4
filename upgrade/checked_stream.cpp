#include "upgrade/checked_stream.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "link/crc16.h"

namespace velmar {
namespace {

// The probe: sent at most this often, again only once this many frames sent after it were
// answered (the device is not busy with it, so its answer is overdue) and this long after.
constexpr uint32_t kProbeSends = 4;
constexpr uint32_t kProbeCopyAfterFrames = 3;
constexpr uint64_t kProbeCopyAfterMs = 5;
// A device that answers four bytes this fast earns the checkpoints at once; one slower, only
// if its answer took no more than kProbeFrames of the stream's first kProbeJudgeFrames frames
// (a slow network, not a slow CRC).
constexpr uint64_t kProbeFastMs = 10;
constexpr double kProbeFrames = 4;
constexpr uint32_t kProbeJudgeFrames = 8;
// The checkpoints' share of the stream's time beyond which they are dropped, judged on the
// fastest of this many checkpoints' answers.
constexpr double kCheckpointShare = 0.05;
constexpr uint32_t kCheckSamples = 3;
// A frame's time at the protocol's pace: its pass and the worker's 1 ms pause.
constexpr double kPacedFrameMs = 1.0;
// Frames in flight: a grant is tried over this many frames before the next checkpoint, and
// after a span it failed the next try waits this many times as many matching checkpoints as
// the last (a device that takes one frame at a time is tried a few times a run); the pass's
// pause, lost, is held off the same way.
constexpr uint32_t kTrialFrames = 8;
constexpr uint32_t kWindowBackoff = 8;
constexpr uint32_t kPaceBackoff = 4;
// A frame that sets an address base, when copies of earlier frames may still be answered, and
// one that writes outside the range in the window's flow.
constexpr uint16_t kBaseQuietMs = 10;
constexpr uint16_t kOutsideQuietMs = 500;
// The first word's request of a resume is given up within a second: a device that answers only
// the image range gets its full upgrade at once.
constexpr Tries kFirstWordTries{4, 250};

}  // namespace

CCheckedStream::CCheckedStream(CLoaderEngine& engine, CUpgradeWorkflow& workflow,
                               IStreamOwner& owner, const CStreamLayout& layout,
                               CheckedStreamOptions options, IClock& clock, UpgradeReport& report,
                               CCrcTiming& timing)
    : engine_(engine),
      workflow_(workflow),
      owner_(owner),
      layout_(layout),
      options_(std::move(options)),
      clock_(clock),
      report_(report),
      timing_(timing),
      checkpoints_(std::make_unique<CCheckpointPolicy>(layout, options_.checkpointEvery)) {
  // Where late copies are possible, a frame that sets an address base waits for a quiet line.
  if (options_.earnDepartures) engine_.SetQuietTimes({kOutsideQuietMs, kBaseQuietMs});
}

bool CCheckedStream::Searching() const {
  return step_ == Step::Search || step_ == Step::Tail || step_ == Step::ResumeProbe;
}

void CCheckedStream::Count(UpgradeReport& report) const {
  if (!checkpoints_) return;
  report.checkpoints = checkpoints_->Checkpoints();
  report.jumpsBack = checkpoints_->JumpsBack();
  report.framesResent = checkpoints_->FramesResent();
}

void CCheckedStream::Begin() {
  streamStartMs_ = clock_.NowMs();
  if (options_.resume)
    StartResume();
  else
    StartFullUpgrade();
}

void CCheckedStream::StartFullUpgrade() {
  step_ = Step::Streaming;
  resumed_ = false;
  report_.erased = true;
  if (options_.earnDepartures && flow_ == Flow::None) {
    // Nothing earned yet: the stream starts as the window's, the probe beside it.
    engine_.UseResendTimer(std::nullopt);
    engine_.SetStreamPause(UINT32_MAX, false);
  } else if (checkpoints_) {
    PauseFor(checkpoints_->Start(0), 0, checkpoints_->AfterResend());
  }
  eraseAskedMs_ = clock_.NowMs();
  idleAsked_ = eraseCopied_ = false;
  workflow_.OnUpgrade();
}

void CCheckedStream::StartResume() {
  if (!layout_.Ascending()) {
    owner_.StreamLog(
        "  This release does not go up in address frame by frame: a full upgrade follows.");
    StartFullUpgrade();
    return;
  }
  searchLow_ = 0;
  searchHigh_ = layout_.Frames();
  // First the range's first word: a device that answers it neither as the image has it nor as
  // erased (one that sums its own range whatever it is asked) or not at all gets a full upgrade,
  // and so does one that holds none of it.
  const uint32_t start = layout_.Range().start;
  const uint32_t word = std::min<uint32_t>(4, layout_.Range().length);
  const std::vector<uint8_t> erased(word, 0xFF);
  firstWord_[0] = ComputeCrc16(layout_.Image().data(), word);
  firstWord_[1] = ComputeCrc16(erased);
  AskCrc(start, start + word, firstWord_[0], Step::ResumeProbe);
}

// A binary search for the longest run of first frames the device holds. The first k frames
// fill [start, PrefixEnd(k)) alone, and flash outside written frames reads 0xFF after an erase,
// so the device's CRC of that range equals the image's exactly when those bytes are right;
// a half-written frame k makes the range k + 1 differ.
void CCheckedStream::NextSearchStep() {
  const uint32_t start = layout_.Range().start;
  while (searchLow_ < searchHigh_) {
    const uint32_t mid = searchLow_ + (searchHigh_ - searchLow_ + 1) / 2;
    const uint32_t end = layout_.PrefixEnd(mid);
    if (end == layout_.PrefixEnd(searchLow_)) {
      searchLow_ = mid;  // the same range: the same answer
      continue;
    }
    searchMid_ = mid;
    AskCrc(start, end, ComputeCrc16(layout_.Image().data(), end - start), Step::Search);
    return;
  }
  const uint32_t held = layout_.PrefixEnd(searchLow_);
  if (held == start) {
    owner_.StreamLog("  The Velmar holds none of this firmware: a full upgrade follows.");
    StartFullUpgrade();
    return;
  }
  // Frames that write nothing in the range (the configuration words) are sent again, and so
  // is every frame that writes outside it: no CRC of the range says the device took those.
  resumeAt_ = searchLow_;
  while (resumeAt_ > 0 && layout_.PrefixEnd(resumeAt_ - 1) == held) --resumeAt_;
  resumeAt_ = std::min(resumeAt_, layout_.NextOutside(0));
  // From the end of the held frames to the end of the flash window, the flash must still be
  // erased: the frame there may be half written, and a device that holds another firmware
  // there would keep bytes the new one does not write, or take its bits over the old ones.
  // Either way only an erase makes it right.
  tailAt_ = held;
  AskTailPart();
}

void CCheckedStream::AskTailPart() {
  constexpr uint32_t kWindowEnd = kImageWindowBase + kImageWindowSize;
  if (tailAt_ >= kWindowEnd) {
    StartStreamAt(resumeAt_);
    return;
  }
  // The search's spans showed the device's time per KiB: a part it sums within a second.
  const uint32_t part = timing_.PartWithinSecond(kWindowEnd - tailAt_);
  const std::vector<uint8_t> erased(part, 0xFF);
  AskCrc(tailAt_, tailAt_ + part, ComputeCrc16(erased), Step::Tail);
}

void CCheckedStream::StartStreamAt(uint32_t frame) {
  step_ = Step::Streaming;
  report_.resumeFrame = frame;
  report_.resumeAddress = layout_.PrefixEnd(frame);
  workflow_.OnResumeUpgrade();
  char line[128];
  std::snprintf(line, sizeof line,
                "  Resuming at frame %u of %u (0x%08X): the Velmar holds the frames before it.",
                frame, layout_.Frames(), report_.resumeAddress);
  owner_.StreamLog(line);
  resumed_ = true;
  PauseFor(checkpoints_->Start(frame), frame, checkpoints_->AfterResend());
  SeekTo(frame);
}

void CCheckedStream::AskCrc(uint32_t start, uint32_t end, uint16_t crc, Step step) {
  step_ = step;
  expectedCrc_ = crc;
  const bool search = Searching();
  if (search) ++report_.resumeRequests;
  const auto link = engine_.ResendEstimate();
  const Tries tries = step == Step::ResumeProbe ? kFirstWordTries
                      : search                  ? options_.retry.crcRequest
                               : timing_.CheckpointTries(options_.retry.checkpointCrc, end - start,
                                                         link ? link->timeoutMs : 0);
  crcAsked_ = true;
  askedAtMs_ = clock_.NowMs();
  askLength_ = end - start;
  engine_.BuildCrcRequest(start, end - start, crc, tries);
}

void CCheckedStream::AskProbe(const std::vector<uint8_t>& eraseCopy) {
  const ImageRange& range = layout_.Range();
  flow_ = Flow::Asked;
  // Four erased bytes, or more where their CRC would be the erased range's: a device that
  // answers every request with its CRC of the range would then pass for one that does not.
  const std::vector<uint8_t> erased(std::min<uint32_t>(range.length, 64), 0xFF);
  probeLength_ = std::min<uint32_t>(4, range.length);
  while (probeLength_ + 4 <= erased.size() &&
         ComputeCrc16(erased.data(), probeLength_) == layout_.PrefixRangeCrc(0))
    probeLength_ += 4;
  probeCrc_ = ComputeCrc16(erased.data(), probeLength_);
  // At the range's end, in whole words: the stream that starts beside the probe writes the
  // range from its start, so a copy sent a few frames on would find those bytes written.
  const uint32_t words = range.length & ~3u;
  probeStart_ = range.start + (words >= probeLength_ ? words - probeLength_ : 0);
  probeSends_ = 0;
  probeFirstMs_ = clock_.NowMs();
  SendProbe();
  // The stream starts meanwhile, as the window's: the probe's answer is told from a frame's by
  // its code.
  streamStartMs_ = clock_.NowMs();
  workflow_.OnLoaderReply(CMD_ERASE, eraseCopy);
}

void CCheckedStream::SendProbe() {
  ++probeSends_;
  report_.probeRequests = probeSends_;
  probeLastMs_ = clock_.NowMs();
  probeFrame_ = engine_.StreamFrame();
  engine_.SendCrcAside(probeStart_, probeLength_, probeCrc_);
}

void CCheckedStream::Service() {
  if (idleAskMs_ > 0 && !idleAsked_ && flow_ == Flow::None &&
      workflow_.CurrentStep() == velmar::Step::Erasing &&
      clock_.NowMs() >= eraseAskedMs_ + idleAskMs_) {
    idleAsked_ = true;
    engine_.SendVersionAside();
  }
  if (flow_ == Flow::Judging) JudgeProbe(false);
  if (flow_ != Flow::Asked) return;
  const uint64_t now = clock_.NowMs();
  const bool overdue = engine_.StreamFrame() >= probeFrame_ + kProbeCopyAfterFrames &&
                       now >= probeLastMs_ + kProbeCopyAfterMs;
  if (!overdue && now < probeLastMs_ + CCrcTiming::kAllowanceMs) return;
  if (probeSends_ >= kProbeSends || !overdue) {
    OnProbeAnswer(std::nullopt);
    return;
  }
  SendProbe();
}

void CCheckedStream::OnProbeAnswer(std::optional<uint16_t> deviceCrc) {
  // A copy goes out only while the device answers frames (it is not busy with the probe), so
  // its first send was lost: the device's time is the one since the last.
  const uint64_t ms = clock_.NowMs() - (probeSends_ > 1 ? probeLastMs_ : probeFirstMs_);
  if (!deviceCrc) {
    // Its answers may still come, of a value no one can know.
    timing_.UnknownCopiesAfter(probeLastMs_);
    DecideFlow(false, "did not answer a CRC of a small range");
    return;
  }
  timing_.NoteCopies(*deviceCrc, probeSends_ - 1, probeLastMs_, true);
  report_.probeMs = static_cast<double>(ms);
  timing_.AnsweredSmall(ms);
  if (*deviceCrc != probeCrc_) {
    DecideFlow(false, "answers a CRC of a small range wrongly");
    return;
  }
  if (ms <= kProbeFastMs) {
    DecideFlow(true, "");
    return;
  }
  // Slower than a loopback's: whether that is the device's CRC or the way there and back, the
  // frames' own answers tell, a few frames on.
  flow_ = Flow::Judging;
}

void CCheckedStream::JudgeProbe(bool streamEnded) {
  const uint32_t frames = engine_.StreamFrame();
  if (!streamEnded && frames < kProbeJudgeFrames) return;
  const double frameMs =
      static_cast<double>(clock_.NowMs() - streamStartMs_) / std::max<uint32_t>(frames, 1);
  const bool fast = !streamEnded && report_.probeMs <= kProbeFrames * frameMs;
  char why[96];
  if (report_.probeMs >= 1000)
    std::snprintf(why, sizeof why, "takes %.1f s for a CRC of a small range",
                  report_.probeMs / 1000);
  else
    std::snprintf(why, sizeof why, "takes %.0f ms for a CRC of a small range", report_.probeMs);
  DecideFlow(fast, why);
}

void CCheckedStream::DecideFlow(bool earned, const std::string& why) {
  if (!earned) {
    flow_ = Flow::Plain;
    report_.flowReason = why;
    checkpoints_.reset();
    report_.checkpointEvery = 0;
    owner_.StreamLog("  The Velmar " + why + ": the window's flow follows.");
    return;
  }
  flow_ = Flow::Earned;
  report_.checked = true;
  char text[96];
  std::snprintf(text, sizeof text, "answers a CRC of any range (%.0f ms)", report_.probeMs);
  report_.flowReason = text;
  owner_.StreamLog(std::string("  The Velmar ") + text + ": checkpoints, timed resends on.");
  engine_.UseResendTimer(options_.adaptive);
  // The configuration words are now asked by their own CRC: their frame need not wait long.
  engine_.SetQuietTimes({kBaseQuietMs, kBaseQuietMs});
  // Checked from the first frame on, wherever the stream has got to meanwhile; with timed
  // resends soon, so that frames in flight may be tried from there.
  const uint32_t at = engine_.StreamFrame();
  const uint32_t first = checkpoints_->Start(0);
  PauseFor(std::max(options_.adaptive ? std::min(first, at + kTrialFrames) : first, at + 1), at,
           checkpoints_->AfterResend());
}

bool CCheckedStream::AskConfigRuns(uint32_t next) {
  if (!ConfigChecksOn()) return false;
  configAsks_.clear();
  for (uint32_t k = configChecked_; k < next && k < layout_.Frames(); ++k)
    for (uint32_t run = 0; run < layout_.ConfigRuns(k).size(); ++run)
      configAsks_.push_back({k, run});
  if (configAsks_.empty()) {
    configChecked_ = std::max(configChecked_, next);
    return false;
  }
  configNext_ = next;
  AskNextConfigRun();
  return true;
}

void CCheckedStream::AskNextConfigRun() {
  const ConfigAsk ask = configAsks_.front();
  const CStreamLayout::ConfigRun& run = layout_.ConfigRuns(ask.frame)[ask.run];
  const auto size = static_cast<uint32_t>(run.bytes.size());
  ++report_.configRequests;
  AskCrc(run.address, run.address + size, ComputeCrc16(run.bytes), Step::Config);
}

void CCheckedStream::OnConfigAnswer(uint16_t deviceCrc) {
  const ConfigAsk ask = configAsks_.front();
  if (deviceCrc != expectedCrc_) {
    if (engine_.Unpaced()) paceLost_ = true;
    engine_.SetUnpaced(false);
    engine_.SetWindow(1);
    const bool retried =
        std::find(configRetried_.begin(), configRetried_.end(), ask.frame) != configRetried_.end();
    if (!retried) {
      // The frame's answer was another's, or the frame was lost after its answer: once more,
      // and asked again after its own answer.
      configRetried_.push_back(ask.frame);
      ++report_.jumpsBack;
      owner_.StreamLog("  The Velmar's configuration words differ: sending their frame again.");
      configChecked_ = ask.frame;
      engine_.SetStreamPause(ask.frame + 1, true);
      SeekTo(ask.frame);
      return;
    }
    // Written twice and still other bits: flash that holds older words there, which only an
    // erase of the configuration area clears; the window would not see it either.
    char line[160];
    std::snprintf(line, sizeof line,
                  "  The Velmar's configuration words at 0x%08X differ after a second try: its "
                  "configuration area holds other bits.",
                  layout_.ConfigRuns(ask.frame)[ask.run].address);
    owner_.StreamLog(line);
  }
  configAsks_.erase(configAsks_.begin());
  if (!configAsks_.empty()) {
    AskNextConfigRun();
    return;
  }
  configChecked_ = std::max(configChecked_, configNext_);
  PauseFor(checkpoints_->PauseAfterMatch(configNext_), configNext_, checkpoints_->AfterResend());
  GoOn();
}

void CCheckedStream::GrantPace(const CLoaderEngine::Span& span, bool keptUp) {
  // The network's share of resends is what the spans sent with the pause had; a span without it
  // that had more, by more than the pause's millisecond a frame pays for in resend waits, had a
  // device that misses frames sent so soon.
  const bool unpaced = span.unpacedLost || engine_.Unpaced();
  bool costly = span.unpacedLost;
  if (!unpaced) {
    pacedAnswers_ += span.answered;
    pacedResends_ += span.resent;
  } else if (span.answered > 0) {
    const auto link = engine_.ResendEstimate();
    const double waitMs = link ? std::max<double>(link->timeoutMs, 1) : kPacedFrameMs;
    const double pacedShare =
        pacedAnswers_ > 0 ? static_cast<double>(pacedResends_) / pacedAnswers_ : 0;
    const double share = static_cast<double>(span.resent) / span.answered;
    costly = costly || share > pacedShare + kPacedFrameMs / waitMs;
  }
  // A grant the device lost is tried again later each time.
  if (costly) {
    paceHoldOff_ = paceWait_;
    paceWait_ *= kPaceBackoff;
  }
  if (paceHoldOff_ > 0) {
    --paceHoldOff_;
    engine_.SetUnpaced(false);
    return;
  }
  engine_.SetUnpaced(keptUp);
}

bool CCheckedStream::GrantWindow(const CLoaderEngine::Span& span, bool matched) {
  // Frames in flight need the timed resends: a fixed resend delay sends one at a time.
  if (!options_.earnDepartures || flow_ != Flow::Earned || !engine_.ResendEstimate()) return false;
  if (!matched || span.resent > 0 || span.givenUp) {
    // Taken back: a span sent several frames at a time that failed waits longer each time.
    if (span.widest > 1) {
      windowHoldOff_ = windowWait_;
      windowWait_ *= kWindowBackoff;
    }
    engine_.SetWindow(1);
    return false;
  }
  if (span.answered == 0 || paceLost_) return false;
  if (windowHoldOff_ > 0) {
    --windowHoldOff_;
    return false;
  }
  // The device took every frame of the span, as many at a time as it was sent: twice that.
  const uint8_t grant = static_cast<uint8_t>(
      std::min<uint32_t>(2u * std::max(span.widest, engine_.Window()), CLoaderEngine::kMaxWindow));
  if (grant <= engine_.Window()) return false;
  engine_.SetWindow(grant);
  return true;
}

bool CCheckedStream::CheckpointsTooSlow() const {
  // The fastest of a few: one answer under jitter may take the network's worst time.
  if (!options_.earnDepartures || !checkpoints_ || checkSamples_ < kCheckSamples) return false;
  const uint32_t frames = std::max<uint32_t>(checkpoints_->HighWater(), 1);
  const double streamMs =
      static_cast<double>(clock_.NowMs() - streamStartMs_) - static_cast<double>(checkMs_);
  // Each frame at the protocol's pace at least, one at a time: the pass's pause dropped and the
  // frames in flight are the checkpoints' to earn, not a cost to hold against them.
  const auto link = engine_.ResendEstimate();
  const double answerMs = link && link->smoothedMs > 0 ? link->smoothedMs : 0;
  const double frameMs = std::max({std::max(streamMs, 1.0) / frames, kPacedFrameMs, answerMs});
  const double windowMs = frameMs * options_.checkpointEvery;
  return static_cast<double>(fastestCheckMs_) > kCheckpointShare * windowMs;
}

void CCheckedStream::DropCheckpoints(const std::string& why) {
  Count(report_);
  checkpoints_.reset();
  report_.resendEstimate = engine_.ResendEstimate();
  report_.fellBack = true;
  report_.checked = false;
  report_.flowReason = why;
  engine_.UseResendTimer(std::nullopt);
  engine_.SetStreamPause(UINT32_MAX, false);
  engine_.SetQuietTimes({kOutsideQuietMs, kBaseQuietMs});
  owner_.StreamLog("  The Velmar " + why + ": the rest as in the window.");
}

void CCheckedStream::PauseFor(uint32_t policyPause, uint32_t next, bool afterResend) {
  // Frames below the high-water mark were answered before, or the run had ended.
  const uint32_t k = layout_.NextOutside(std::max(next, checkpoints_->HighWater()));
  // Before k, a checkpoint brings host and device in step, so no late answer to an earlier
  // frame is taken for k's; the pause after k is then reached through k's own answer.
  const uint32_t pauseAt =
      k >= layout_.Frames() ? policyPause : std::min(policyPause, next == k ? k + 1 : k);
  engine_.SetStreamPause(pauseAt, afterResend);
}

void CCheckedStream::StopStream(uint32_t next, bool unanswered) {
  stopUnanswered_ = unanswered;
  stopFrame_ = next;
  const CCheckpointPolicy::CrcAsk ask = checkpoints_->Stop(next);
  AskCrc(ask.start, ask.start + ask.length, ask.crc, Step::Checkpoint);
}

void CCheckedStream::GoOn() {
  step_ = Step::Streaming;
  if (!engine_.ContinueStream()) End({StreamEnd::Kind::Completed});
}

void CCheckedStream::SeekTo(uint32_t frame) {
  step_ = Step::Streaming;
  if (!engine_.SeekStream(frame, options_.retry.programFrame)) End({StreamEnd::Kind::Completed});
}

void CCheckedStream::End(StreamEnd end) {
  step_ = Step::Idle;
  if (end.kind == StreamEnd::Kind::Completed) report_.streamCompleted = true;
  if (checkpoints_) LogCheckpoints();
  owner_.OnStreamEnd(end);
}

void CCheckedStream::LogCheckpoints() {
  workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
  owner_.StreamLog("  Checkpoints: " + std::to_string(checkpoints_->Checkpoints()) + " checked, " +
                   std::to_string(checkpoints_->JumpsBack()) + " jumps back, " +
                   std::to_string(checkpoints_->FramesResent()) + " frames sent again");
}

void CCheckedStream::OnCrcAnswer(uint16_t deviceCrc) {
  const Step step = step_;
  const uint64_t elapsed = clock_.NowMs() - askedAtMs_;
  timing_.Answered(elapsed, askLength_, engine_.SendsOf(CMD_READ_CRC) <= 1);
  if (step == Step::Checkpoint && engine_.SendsOf(CMD_READ_CRC) <= 1) {
    checkMs_ += elapsed;
    fastestCheckMs_ = std::min(fastestCheckMs_, elapsed);
    ++checkSamples_;
  }
  step_ = Step::Streaming;
  switch (step) {
    case Step::Config:
      OnConfigAnswer(deviceCrc);
      return;
    case Step::Search:
      if (deviceCrc == expectedCrc_)
        searchLow_ = searchMid_;
      else
        searchHigh_ = searchMid_ - 1;
      NextSearchStep();
      return;
    case Step::ResumeProbe:
      if (deviceCrc == firstWord_[0]) {
        NextSearchStep();
        return;
      }
      owner_.StreamLog(deviceCrc == firstWord_[1]
                           ? "  The Velmar holds none of this firmware: a full upgrade follows."
                           : "  The Velmar answers a CRC of a small range wrongly: a full upgrade "
                             "follows.");
      StartFullUpgrade();
      return;
    case Step::Tail:
      if (deviceCrc == expectedCrc_) {
        tailAt_ += askLength_;
        AskTailPart();
        return;
      }
      owner_.StreamLog("  The Velmar's flash is not erased from frame " +
                       std::to_string(searchLow_) + " on: a full upgrade follows.");
      StartFullUpgrade();
      return;
    case Step::Checkpoint:
      OnCheckpointAnswer(deviceCrc);
      return;
    case Step::Idle:
    case Step::Streaming:
      return;
  }
}

void CCheckedStream::OnCheckpointAnswer(uint16_t deviceCrc) {
  const bool matched = deviceCrc == expectedCrc_;
  // A resume that differs again after its first repair is not on the flash it expected (the
  // search for a missing frame differs by design).
  if (resumed_ && !matched && !checkpoints_->Searching() && ++resumeMisses_ >= 2) {
    owner_.StreamLog(
        "  The Velmar's flash differs where the upgrade resumed: a full upgrade follows.");
    StartFullUpgrade();
    return;
  }
  if (matched) resumed_ = false;
  // The pass's pause: a device that missed a frame sent without it never gets it dropped again
  // this run; one that took a whole span within the pause, its resends within what the pause
  // dropped pays for, may.
  const bool keptUp = engine_.TakeKeptUp();
  const CLoaderEngine::Span span = engine_.TakeSpan();
  const bool searching = checkpoints_->Searching();
  report_.framesInFlight = std::max<uint32_t>(report_.framesInFlight, span.widest);
  if (!matched) {
    // A span sent several frames at a time that differs is the window's failure, not the pace's.
    if (engine_.Unpaced() && span.widest <= 1) paceLost_ = true;
    engine_.SetUnpaced(false);
  }
  const bool trial = !searching && GrantWindow(span, matched);
  const uint32_t next = stopFrame_;
  const CCheckpointPolicy::Decision decision =
      checkpoints_->Answer(deviceCrc, !searching && span.widest > 1);
  switch (decision.next) {
    case CCheckpointPolicy::Next::Continue: {
      if (CheckpointsTooSlow()) {
        char why[96];
        std::snprintf(why, sizeof why, "takes %llu ms for a checkpoint's CRC",
                      static_cast<unsigned long long>(fastestCheckMs_));
        DropCheckpoints(why);
        GoOn();
        return;
      }
      if (matched && options_.earnDepartures && !paceLost_) GrantPace(span, keptUp);
      // The configuration words of the frames since the last check, before anything else.
      if (AskConfigRuns(next)) return;
      PauseFor(trial ? std::min(decision.pauseAt, next + kTrialFrames) : decision.pauseAt, next,
               decision.afterResend);
      GoOn();
      return;
    }
    case CCheckpointPolicy::Next::SeekTo:
      PauseFor(decision.pauseAt, decision.frame, decision.afterResend);
      SeekTo(decision.frame);
      return;
    case CCheckpointPolicy::Next::Ask:
      AskCrc(decision.ask.start, decision.ask.start + decision.ask.length, decision.ask.crc,
             Step::Checkpoint);
      return;
    case CCheckpointPolicy::Next::GiveUp:
      owner_.StreamLog("  The Velmar's CRC still differs after " +
                       std::to_string(checkpoints_->JumpsBack()) +
                       " jumps back: the checkpoints give up.");
      // The stream was not completed: the device's answer to the final question decides, or
      // its silence, as when a frame's tries run out without checkpoints.
      End({StreamEnd::Kind::GivenUp, !stopUnanswered_});
      return;
  }
}

bool CCheckedStream::Take(const CQueuedSink::Notification& n) {
  // The version request beside an unanswered erase: an answer says the device is idle.
  if (n.reply && n.code == CMD_GET_VERSION && idleAsked_) {
    if (!eraseCopied_ && flow_ == Flow::None && workflow_.CurrentStep() == velmar::Step::Erasing)
      eraseCopied_ = engine_.SendCopyNow();
    return true;
  }
  // The erase is answered: the probe goes out, then the stream as the window's.
  if (n.reply && n.code == CMD_ERASE && options_.earnDepartures && flow_ == Flow::None &&
      checkpoints_ && workflow_.CurrentStep() == velmar::Step::Erasing) {
    // The stream starts on the first erase answer, copy or not: a copy went out only to an
    // idle device, so no erase is left for it but one still on its way, which the checks see.
    AskProbe(n.copy);
    return true;
  }
  if (flow_ == Flow::Asked) {
    if (n.deviceCrc) {
      OnProbeAnswer(n.deviceCrc);
      return true;
    }
    // A device working out the probe may drop what comes meanwhile: while its answer may still
    // come, a frame's tries do not end the run.
    if (!n.reply && n.code == CMD_PROGRAM &&
        clock_.NowMs() < probeLastMs_ + CCrcTiming::kAllowanceMs && engine_.RestartFrameTries())
      return true;
    // The stream ended, or a frame stayed unanswered, before the probe's answer came.
    if (n.code == CMD_PROGRAM) OnProbeAnswer(std::nullopt);
  }
  if (flow_ == Flow::Judging && n.code == CMD_PROGRAM) JudgeProbe(true);
  const bool streaming =
      checkpoints_ && !Probing() && workflow_.CurrentStep() == velmar::Step::Programming;
  const bool checking = Checking();
  // Any CRC answer before the final question is one a late copy of could reach it.
  if (n.deviceCrc && (checking || workflow_.CurrentStep() != velmar::Step::Verifying) &&
      *n.deviceCrc == layout_.ImageCrc())
    imageCrcSeen_ = true;
  if (n.paused) {
    if (streaming && !checking) StopStream(n.frame, false);
    return true;
  }
  if (!n.reply && streaming && n.code == CMD_PROGRAM && !checking) {
    const uint32_t next = engine_.StreamFrame();
    // A frame that writes outside the range is held only on its own answer: no CRC can stand
    // in for it, so the stream ends as it would without checkpoints.
    if (next > 0 && layout_.WritesOutside(next - 1) && next - 1 >= checkpoints_->HighWater()) {
      End({StreamEnd::Kind::GivenUp, false});
      return true;
    }
    // Whether the device took the unanswered frame is for its CRC to tell.
    StopStream(next, true);
    return true;
  }
  if (!n.reply && checking) {
    const Step step = step_;
    step_ = Step::Idle;
    if (step == Step::ResumeProbe) {
      timing_.UnknownCopiesAfter(clock_.NowMs());
      owner_.StreamLog(
          "  The Velmar did not answer a CRC of a small range: a full upgrade follows.");
      StartFullUpgrade();
      return true;
    }
    const bool searching = step == Step::Search || step == Step::Tail;
    owner_.OnStreamEnd(
        {searching ? StreamEnd::Kind::SearchUnanswered : StreamEnd::Kind::CheckUnanswered});
    return true;
  }
  if (n.reply && n.code == CMD_READ_CRC && checking) {
    if (!n.deviceCrc) return true;
    const uint64_t now = clock_.NowMs();
    // An earlier request's copy answered: this check's own answer is still to come.
    // The engine took that answer as the request's, as it takes any: it goes on waiting.
    if (*n.deviceCrc != expectedCrc_ && timing_.TakeStaleCopy(*n.deviceCrc, now)) {
      engine_.KeepAwaiting();
      return true;
    }
    const uint32_t sends = engine_.SendsOf(CMD_READ_CRC);
    timing_.NoteCopies(*n.deviceCrc, sends > 1 ? sends - 1 : 0, now, false);
    lastSpanAnswerMs_ = now;
    OnCrcAnswer(*n.deviceCrc);
    return true;
  }
  if (n.reply && n.code == CMD_PROGRAM && streaming) {
    // Only the stream's own end counts: a copy of an earlier end while a window is sent again
    // is old news.
    if (!checking && engine_.StreamFrame() >= layout_.Frames()) StopStream(layout_.Frames(), false);
    return true;
  }
  return false;
}

}  // namespace velmar
