#include "upgrade/upgrade_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "link/crc16.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {
namespace {

// Times the final question is asked at most while late answers may reach it.
constexpr uint32_t kFinalAsks = 3;
// A timed checkpoint's requests at most: a frame's give-up time at waits of 15 ms or more.
constexpr double kMaxCheckpointTries = 100;
// The shortest span a CRC answer's time is measured over.
constexpr uint32_t kCrcMeasureMinBytes = 16 * 1024;
// Timed resends of CRC requests: the first checkpoint's, before the device's CRC time is known,
// and at least the final one's.
constexpr uint32_t kFirstCheckEarlyMs = 250;
constexpr double kFinalEarlyMs = 1000;
// A copy of a checkpoint's request never goes out sooner, whatever the device has shown: below
// it a pass or a busy host turns waits into copies.
constexpr double kMinCopyMs = 15;
// A CRC request is answered within this long, or not at all.
constexpr uint64_t kCrcAllowanceMs = 5000;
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
// The checkpoints' share of the stream's time beyond which they are dropped.
constexpr double kCheckpointShare = 0.05;
// A frame that sets an address base, when copies of earlier frames may still be answered.
constexpr uint16_t kBaseQuietMs = 10;

}  // namespace

const char* StepPhrase(Step step) {
  switch (step) {
    case Step::Idle:
      return "before the upgrade";
    case Step::Connecting:
      return "at the version request";
    case Step::Erasing:
      return "at the erase";
    case Step::Programming:
      return "while programming";
    case Step::Verifying:
      return "at the CRC request";
    case Step::Starting:
      return "at the start";
  }
  return "";
}

CUpgradeRunner::CUpgradeRunner(CLoaderEngine& engine, IRunnerOutput& output, RunOptions options,
                               LoopTime time)
    : engine_(engine),
      output_(output),
      options_(std::move(options)),
      time_(std::move(time)),
      sink_(time_),
      workflow_(*this, engine, sink_) {
  // The window's wait let its worker send the start command; the worker now sends a staged
  // start before it ends, so waiting would only make every run a second longer.
  engine_.SetStopWaitMs(0);
  workflow_.SetRetryPolicy(options_.retry);
  if (!options_.firmwareName.empty()) workflow_.SetFirmwareName(options_.firmwareName);
}

void CUpgradeRunner::AppendLog(std::string_view line) {
  output_.LogLine(line);
}

void CUpgradeRunner::EnableControl(Control control, bool enabled) {
  enabled_[static_cast<int>(control)] = enabled;
}

bool CUpgradeRunner::IsControlEnabled(Control control) {
  return enabled_[static_cast<int>(control)];
}

void CUpgradeRunner::SetProgress(uint32_t position, uint16_t maximum) {
  // A CRC request between frames would show its tries on the stream's bar.
  if (checking_ != Checking::None) return;
  output_.Progress(workflow_.CurrentStep(), position, maximum);
}

void CUpgradeRunner::StartProgressTimer(int id, int periodMs) {
  timerId_ = id;
  timerPeriodMs_ = static_cast<uint64_t>(periodMs);
}

void CUpgradeRunner::ShowResult(const UpgradeResult& result) {
  Finish(result);
}

void CUpgradeRunner::Finish(const UpgradeResult& result) {
  if (done_) return;
  report_.outcome = result.outcome;
  report_.failedAt = result.step;
  done_ = true;
}

Step CUpgradeRunner::CurrentStep() const {
  const bool searching = checking_ == Checking::Search || checking_ == Checking::Tail ||
                         checking_ == Checking::ResumeProbe;
  return searching ? Step::Verifying : workflow_.CurrentStep();
}

void CUpgradeRunner::CountTime() {
  const uint64_t now = time_.clock->NowMs();
  // The start command goes out inside the CRC answer, so its moment counts as verifying.
  const int slot = timedStep_ == Step::Starting ? 3 : static_cast<int>(timedStep_) - 1;
  if (slot >= 0 && slot < 4) report_.phaseSeconds[slot] += (now - stepStartMs_) / 1000.0;
  timedStep_ = CurrentStep();
  stepStartMs_ = now;
}

void CUpgradeRunner::OnConnected() {
  report_.versionMajor = workflow_.VersionMajor();
  report_.versionMinor = workflow_.VersionMinor();
  CountTime();
  switch (options_.mode) {
    case RunMode::Upgrade:
      if (options_.resume)
        StartResume();
      else
        StartFullUpgrade();
      break;
    case RunMode::Probe:
      Finish({Outcome::Verified, Step::Idle});  // the answer was all a probe asked for
      break;
    case RunMode::Verify:
      workflow_.OnVerify();
      break;
  }
}

void CUpgradeRunner::StartFullUpgrade() {
  resumed_ = false;
  report_.erased = true;
  if (options_.earnDepartures && probe_ == Probe::None) {
    // Nothing earned yet: the stream starts as the window's, the probe beside it.
    engine_.UseResendTimer(std::nullopt);
    engine_.SetStreamPause(UINT32_MAX, false);
  } else if (checkpoints_) {
    const uint32_t pauseAt = PauseFor(checkpoints_->Start(0), 0);
    PauseStreamAt(pauseAt, true);
    ArmCheck(pauseAt);
  }
  workflow_.OnUpgrade();
}

void CUpgradeRunner::StartResume() {
  if (!layout_->Ascending()) {
    AppendLog("  This release does not go up in address frame by frame: a full upgrade follows.");
    StartFullUpgrade();
    return;
  }
  searchLow_ = 0;
  searchHigh_ = layout_->Frames();
  // First the range's first word: a device that answers it neither as the image has it nor as
  // erased (one that sums its own range whatever it is asked) or not at all gets a full upgrade,
  // and so does one that holds none of it.
  const uint32_t start = layout_->Range().start;
  const uint32_t word = std::min<uint32_t>(4, layout_->Range().length);
  const std::vector<uint8_t> erased(word, 0xFF);
  firstWord_[0] = ComputeCrc16(layout_->Image().data(), word);
  firstWord_[1] = ComputeCrc16(erased);
  AskCrc(start, start + word, firstWord_[0], Checking::ResumeProbe);
}

// A binary search for the longest run of first frames the device holds. The first k frames
// fill [start, PrefixEnd(k)) alone, and flash outside written frames reads 0xFF after an erase,
// so the device's CRC of that range equals the image's exactly when those bytes are right;
// a half-written frame k makes the range k + 1 differ.
void CUpgradeRunner::NextSearchStep() {
  const uint32_t start = layout_->Range().start;
  while (searchLow_ < searchHigh_) {
    const uint32_t mid = searchLow_ + (searchHigh_ - searchLow_ + 1) / 2;
    const uint32_t end = layout_->PrefixEnd(mid);
    if (end == layout_->PrefixEnd(searchLow_)) {
      searchLow_ = mid;  // the same range: the same answer
      continue;
    }
    searchMid_ = mid;
    AskCrc(start, end, ComputeCrc16(layout_->Image().data(), end - start), Checking::Search);
    return;
  }
  const uint32_t held = layout_->PrefixEnd(searchLow_);
  if (held == start) {
    AppendLog("  The Velmar holds none of this firmware: a full upgrade follows.");
    StartFullUpgrade();
    return;
  }
  // Frames that write nothing in the range (the configuration words) are sent again, and so
  // is every frame that writes outside it: no CRC of the range says the device took those.
  resumeAt_ = searchLow_;
  while (resumeAt_ > 0 && layout_->PrefixEnd(resumeAt_ - 1) == held) --resumeAt_;
  resumeAt_ = std::min(resumeAt_, layout_->NextOutside(0));
  // From the end of the held frames to the end of the flash window, the flash must still be
  // erased: the frame there may be half written, and a device that holds another firmware
  // there would keep bytes the new one does not write, or take its bits over the old ones.
  // Either way only an erase makes it right.
  tailAt_ = held;
  AskTailPart();
}

void CUpgradeRunner::AskTailPart() {
  constexpr uint32_t kWindowEnd = kImageWindowBase + kImageWindowSize;
  if (tailAt_ >= kWindowEnd) {
    StartStreamAt(resumeAt_);
    return;
  }
  // The search's spans showed the device's time per KiB: a part it sums within a second.
  uint32_t part = kWindowEnd - tailAt_;
  if (crcMsPerKib_ > 0) part = std::min<uint32_t>(part, std::max(64.0, 1000 / crcMsPerKib_) * 1024);
  const std::vector<uint8_t> erased(part, 0xFF);
  AskCrc(tailAt_, tailAt_ + part, ComputeCrc16(erased), Checking::Tail);
}

void CUpgradeRunner::AskCrc(uint32_t start, uint32_t end, uint16_t crc, Checking checking) {
  checking_ = checking;
  expectedCrc_ = crc;
  const bool search = checking == Checking::Search || checking == Checking::Tail ||
                      checking == Checking::ResumeProbe;
  if (search) ++report_.resumeRequests;
  // The first word's request is given up within a second: a device that answers only the
  // image range gets its full upgrade at once.
  const Tries tries = checking == Checking::ResumeProbe ? Tries{4, 250}
                      : search                          ? options_.retry.crcRequest
                                                        : CheckpointTries(end - start);
  crcAsked_ = true;
  crcAskedAtMs_ = time_.clock->NowMs();
  crcAskLength_ = end - start;
  crcAskDelayMs_ = tries.FirstWaitMs();
  engine_.BuildCrcRequest(start, end - start, crc, tries);
}

Tries CUpgradeRunner::CheckpointTries(uint32_t length) {
  Tries asked = options_.retry.checkpointCrc;
  const auto link = engine_.ResendEstimate();
  const double linkMs = link ? link->timeoutMs : 0;
  // What this device has shown it takes for a range this long: its slowest answer to any, or
  // its slowest per KiB scaled to this range.
  const double perKibMs =
      crcMsPerKib_ < 0 ? 0 : crcMsPerKib_ * std::max(length, kCrcMeasureMinBytes) / 1024.0;
  const double shownMs = std::max(static_cast<double>(slowestFirstTryMs_), perKibMs);
  // No copy before the device could have answered the first: three times that and the way
  // there and back twice; a quarter second before any range this long was measured. The
  // request is given up only when the window's tries would be.
  const double copyMs =
      std::max({kMinCopyMs, crcMsPerKib_ < 0 ? kFirstCheckEarlyMs : 0.0, 3 * shownMs + 2 * linkMs});
  if (copyMs < asked.delayMs) asked.earlyMs = static_cast<uint16_t>(copyMs);
  return asked;
}

Tries CUpgradeRunner::FinalTries() {
  Tries tries = options_.retry.crcRequest;
  const auto link = engine_.ResendEstimate();
  if (!link || crcMsPerKib_ < 0 || !layout_) return tries;
  // Twice what the checkpoints say the whole range takes the device, and the way there and
  // back; a device slower than that gets a copy of the request, never less time.
  const double rangeMs = crcMsPerKib_ * layout_->Range().length / 1024.0;
  const double earlyMs = std::max<double>(kFinalEarlyMs, link->timeoutMs + 2 * rangeMs);
  if (earlyMs < tries.delayMs) tries.earlyMs = static_cast<uint16_t>(earlyMs);
  return tries;
}

void CUpgradeRunner::MeasureCrcAnswer() {
  const uint64_t elapsed = time_.clock->NowMs() - crcAskedAtMs_;
  longestCrcMs_ = std::max(longestCrcMs_, elapsed);
  // Only a request answered before a copy went out tells the device's time: after a copy the
  // answer may be to either, and a wait built on the longer figure would grow with each loss.
  if (crcAskLength_ == 0 || engine_.SendsOf(CMD_READ_CRC) > 1) return;
  slowestFirstTryMs_ = std::max(slowestFirstTryMs_, elapsed);
  // A checkpoint's span may be a few bytes, where the way there and back is all of its time:
  // counted as a span of kCrcMeasureMinBytes, it does not make every later wait the longest.
  const double kib = std::max(crcAskLength_, kCrcMeasureMinBytes) / 1024.0;
  crcMsPerKib_ = std::max(crcMsPerKib_, elapsed / kib);
  if (checking_ == Checking::Checkpoint) {
    checkMs_ += elapsed;
    fastestCheckMs_ = std::min(fastestCheckMs_, elapsed);
  }
}

void CUpgradeRunner::NoteCopies(uint16_t deviceCrc) {
  const uint16_t sends = engine_.SendsOf(CMD_READ_CRC);
  if (sends > 1)
    copies_.push_back(
        {deviceCrc, sends - 1u, time_.clock->NowMs() + kCrcAllowanceMs + 1000, false});
}

bool CUpgradeRunner::IsStaleCopy(uint16_t deviceCrc) {
  const uint64_t now = time_.clock->NowMs();
  std::erase_if(copies_, [now](const Copies& c) { return c.left == 0 || now >= c.untilMs; });
  for (Copies& c : copies_) {
    if (c.deviceCrc != deviceCrc) continue;
    --c.left;
    return true;
  }
  return false;
}

void CUpgradeRunner::AskProbe(const std::vector<uint8_t>& eraseCopy) {
  const ImageRange& range = layout_->Range();
  probe_ = Probe::Asked;
  probeStart_ = range.start;
  // Four erased bytes, or more where their CRC would be the erased range's: a device that
  // answers every request with its CRC of the range would then pass for one that does not.
  const std::vector<uint8_t> erased(std::min<uint32_t>(range.length, 64), 0xFF);
  probeLength_ = std::min<uint32_t>(4, range.length);
  while (probeLength_ + 4 <= erased.size() &&
         ComputeCrc16(erased.data(), probeLength_) == layout_->PrefixRangeCrc(0))
    probeLength_ += 4;
  probeCrc_ = ComputeCrc16(erased.data(), probeLength_);
  probeSends_ = 0;
  probeFirstMs_ = time_.clock->NowMs();
  SendProbe();
  // The stream starts meanwhile, as the window's: the probe's answer is told from a frame's by
  // its code.
  streamStartMs_ = time_.clock->NowMs();
  workflow_.OnLoaderReply(CMD_ERASE, eraseCopy);
}

void CUpgradeRunner::SendProbe() {
  ++probeSends_;
  report_.probeRequests = probeSends_;
  probeLastMs_ = time_.clock->NowMs();
  probeFrame_ = engine_.StreamFrame();
  engine_.SendCrcAside(probeStart_, probeLength_, probeCrc_);
}

void CUpgradeRunner::ServiceProbe() {
  if (probe_ == Probe::Judging) JudgeProbe(false);
  if (probe_ != Probe::Asked) return;
  const uint64_t now = time_.clock->NowMs();
  const bool overdue = engine_.StreamFrame() >= probeFrame_ + kProbeCopyAfterFrames &&
                       now >= probeLastMs_ + kProbeCopyAfterMs;
  if (!overdue && now < probeLastMs_ + kCrcAllowanceMs) return;
  if (probeSends_ >= kProbeSends || !overdue) {
    OnProbeAnswer(std::nullopt);
    return;
  }
  SendProbe();
}

void CUpgradeRunner::OnProbeAnswer(std::optional<uint16_t> deviceCrc) {
  const uint64_t now = time_.clock->NowMs();
  const uint64_t ms = now - probeFirstMs_;
  if (!deviceCrc) {
    // Its answers may still come, of a value no one can know.
    unknownCopiesUntilMs_ = probeLastMs_ + kCrcAllowanceMs + 1000;
    DecideFlow(false, "did not answer a CRC of a small range");
    return;
  }
  if (probeSends_ > 1)
    copies_.push_back({*deviceCrc, probeSends_ - 1, probeLastMs_ + kCrcAllowanceMs + 1000, true});
  report_.probeMs = static_cast<double>(ms);
  longestCrcMs_ = std::max(longestCrcMs_, ms);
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
  probe_ = Probe::Judging;
}

void CUpgradeRunner::JudgeProbe(bool streamEnded) {
  const uint32_t frames = engine_.StreamFrame();
  if (!streamEnded && frames < kProbeJudgeFrames) return;
  const double frameMs =
      static_cast<double>(time_.clock->NowMs() - streamStartMs_) / std::max<uint32_t>(frames, 1);
  const bool fast = !streamEnded && report_.probeMs <= kProbeFrames * frameMs;
  char why[96];
  if (report_.probeMs >= 1000)
    std::snprintf(why, sizeof why, "takes %.1f s for a CRC of a small range",
                  report_.probeMs / 1000);
  else
    std::snprintf(why, sizeof why, "takes %.0f ms for a CRC of a small range", report_.probeMs);
  DecideFlow(fast, why);
}

void CUpgradeRunner::DecideFlow(bool earned, const std::string& why) {
  if (!earned) {
    probe_ = Probe::Plain;
    report_.flowReason = why;
    checkpoints_.reset();
    report_.checkpointEvery = 0;
    AppendLog("  The Velmar " + why + ": the window's flow follows.");
    return;
  }
  probe_ = Probe::Earned;
  report_.checked = true;
  char text[96];
  std::snprintf(text, sizeof text, "answers a CRC of any range (%.0f ms)", report_.probeMs);
  report_.flowReason = text;
  slowestFirstTryMs_ = std::max(slowestFirstTryMs_, static_cast<uint64_t>(report_.probeMs));
  AppendLog(std::string("  The Velmar ") + text + ": checkpoints, timed resends on.");
  engine_.UseResendTimer(options_.adaptive);
  // The configuration words are now asked by their own CRC: their frame need not wait long.
  engine_.SetQuietTimes({kBaseQuietMs, kBaseQuietMs});
  // Checked from the first frame on, wherever the stream has got to meanwhile.
  const uint32_t at = engine_.StreamFrame();
  const uint32_t pauseAt = PauseFor(std::max(checkpoints_->Start(0), at + 1), at);
  PauseStreamAt(pauseAt, true);
  ArmCheck(pauseAt);
}

bool CUpgradeRunner::AskConfigRuns(uint32_t next) {
  if (!ConfigChecksOn()) return false;
  configAsks_.clear();
  for (uint32_t k = configChecked_; k < next && k < layout_->Frames(); ++k)
    for (uint32_t run = 0; run < layout_->ConfigRuns(k).size(); ++run)
      configAsks_.push_back({k, run});
  if (configAsks_.empty()) {
    configChecked_ = std::max(configChecked_, next);
    return false;
  }
  configNext_ = next;
  AskNextConfigRun();
  return true;
}

void CUpgradeRunner::AskNextConfigRun() {
  const ConfigAsk ask = configAsks_.front();
  const CStreamLayout::ConfigRun& run = layout_->ConfigRuns(ask.frame)[ask.run];
  const auto size = static_cast<uint32_t>(run.bytes.size());
  ++report_.configRequests;
  AskCrc(run.address, run.address + size, ComputeCrc16(run.bytes), Checking::Config);
}

void CUpgradeRunner::OnConfigAnswer(uint16_t deviceCrc) {
  const ConfigAsk ask = configAsks_.front();
  if (deviceCrc != expectedCrc_) {
    const bool retried =
        std::find(configRetried_.begin(), configRetried_.end(), ask.frame) != configRetried_.end();
    if (!retried) {
      // The frame's answer was another's, or the frame was lost after its answer: once more,
      // and asked again after its own answer.
      configRetried_.push_back(ask.frame);
      ++report_.jumpsBack;
      AppendLog("  The Velmar's configuration words differ: sending their frame again.");
      configChecked_ = ask.frame;
      PauseStreamAt(ask.frame + 1, true);
      if (!engine_.SeekStream(ask.frame, options_.retry.programFrame)) EndStream();
      return;
    }
    // Written twice and still other bits: flash that holds older words there, which only an
    // erase of the configuration area clears; the window would not see it either.
    char line[160];
    std::snprintf(line, sizeof line,
                  "  The Velmar's configuration words at 0x%08X differ after a second try: its "
                  "configuration area holds other bits.",
                  layout_->ConfigRuns(ask.frame)[ask.run].address);
    AppendLog(line);
  }
  configAsks_.erase(configAsks_.begin());
  if (!configAsks_.empty()) {
    AskNextConfigRun();
    return;
  }
  configChecked_ = std::max(configChecked_, configNext_);
  const uint32_t next = configNext_;
  const uint32_t pauseAt = PauseFor(checkpoints_->PauseAfterMatch(next), next);
  PauseStreamAt(pauseAt, true);
  ArmCheck(pauseAt);
  if (!engine_.ContinueStream()) EndStream();
}

bool CUpgradeRunner::CheckpointsTooSlow() {
  if (!options_.earnDepartures || !checkpoints_ || fastestCheckMs_ == UINT64_MAX) return false;
  const uint32_t frames = std::max<uint32_t>(checkpoints_->HighWater(), 1);
  const uint64_t now = time_.clock->NowMs();
  const double streamMs = static_cast<double>(now - streamStartMs_) - static_cast<double>(checkMs_);
  const double windowMs = std::max(streamMs, 1.0) / frames * options_.checkpointEvery;
  return static_cast<double>(fastestCheckMs_) > kCheckpointShare * windowMs;
}

void CUpgradeRunner::DropCheckpoints(const std::string& why) {
  report_.checkpoints = checkpoints_->Checkpoints();
  report_.jumpsBack = checkpoints_->JumpsBack();
  report_.framesResent = checkpoints_->FramesResent();
  checkpoints_.reset();
  report_.resendEstimate = engine_.ResendEstimate();
  report_.fellBack = true;
  report_.checked = false;
  report_.flowReason = why;
  engine_.UseResendTimer(std::nullopt);
  engine_.SetStreamPause(UINT32_MAX, false);
  engine_.SetQuietTimes({500, kBaseQuietMs});
  AppendLog("  The Velmar " + why + ": the rest as in the window.");
}

bool CUpgradeRunner::HoldFinalAnswer(const CQueuedSink::Notification& n) {
  if (drainUntilMs_) return true;  // late answers to earlier requests, let by
  if (n.copy.size() < 2 || finalAsks_ >= kFinalAsks) return false;
  const auto deviceCrc = static_cast<uint16_t>(n.copy[0] | (n.copy[1] << 8));
  const bool matches = deviceCrc == engine_.GetImageCrc();
  // The answer to a copy of an earlier request: the final's own is still to come.
  if (!matches && IsStaleCopy(deviceCrc)) return true;
  const uint64_t now = time_.clock->NowMs();
  // The probe's answers are of erased flash, never the image's CRC: only a mismatch may be one.
  const bool probeLate = now < unknownCopiesUntilMs_;
  if (!crcAsked_ && !(probeLate && !matches)) return false;
  const uint64_t waitMs =
      std::min<uint64_t>(options_.retry.crcRequest.delayMs, 2 * longestCrcMs_ + 500);
  // No copy of a span's request is unanswered and the last span's answer came long enough
  // before the final question for any duplicate of it to have come too: a match is the final's.
  const bool spanCopies = std::any_of(copies_.begin(), copies_.end(), [now](const Copies& c) {
    return !c.probe && c.left > 0 && now < c.untilMs;
  });
  if (matches && !spanCopies && finalAskedAtMs_ >= lastSpanAnswerMs_ + waitMs) return false;
  if (matches && (finalAsks_ > 1 || (!imageCrcSeen_ && checkpoints_ && checkpoints_->Confirmed())))
    return false;
  drainUntilMs_ = time_.clock->NowMs() + waitMs;
  AppendLog(matches
                ? "  The Velmar's CRC matches, but may answer an earlier request: asking again."
                : "  The Velmar's CRC differs, but may answer an earlier request: asking again.");
  return true;
}

void CUpgradeRunner::AskFinalAgain() {
  drainUntilMs_.reset();
  ++finalAsks_;
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  engine_.ImageRange(start, length, crc);
  engine_.BuildCrcRequest(start, length, crc, FinalTries());
}

uint32_t CUpgradeRunner::PauseFor(uint32_t policyPause, uint32_t next) const {
  // Frames below the high-water mark were answered before, or the run had ended.
  const uint32_t k = layout_->NextOutside(std::max(next, checkpoints_->HighWater()));
  if (k >= layout_->Frames()) return policyPause;
  // Before k, a checkpoint brings host and device in step, so no late answer to an earlier
  // frame is taken for k's; the pause after k is then reached through k's own answer.
  return std::min(policyPause, next == k ? k + 1 : k);
}

void CUpgradeRunner::StartStreamAt(uint32_t frame) {
  report_.resumeFrame = frame;
  report_.resumeAddress = layout_->PrefixEnd(frame);
  workflow_.OnResumeUpgrade();
  char line[128];
  std::snprintf(line, sizeof line,
                "  Resuming at frame %u of %u (0x%08X): the Velmar holds the frames before it.",
                frame, layout_->Frames(), report_.resumeAddress);
  AppendLog(line);
  resumed_ = true;
  const uint32_t pauseAt = PauseFor(checkpoints_->Start(frame), frame);
  PauseStreamAt(pauseAt, true);
  ArmCheck(pauseAt);
  if (!engine_.SeekStream(frame, options_.retry.programFrame)) EndStream();
}

void CUpgradeRunner::StopStream(uint32_t next, bool unanswered, bool engineAsked) {
  stopUnanswered_ = unanswered;
  engineAsked_ = engineAsked;
  stopFrame_ = next;
  const CCheckpointPolicy::CrcAsk ask = checkpoints_->Stop(next);
  if (engineAsked) {
    checking_ = Checking::Checkpoint;
    expectedCrc_ = ask.crc;
    crcAsked_ = true;
    crcAskedAtMs_ = time_.clock->NowMs();
    crcAskLength_ = ask.length;
    crcAskDelayMs_ = armedDelayMs_;
    return;
  }
  AskCrc(ask.start, ask.start + ask.length, ask.crc, Checking::Checkpoint);
}

void CUpgradeRunner::PauseStreamAt(uint32_t frame, bool afterResend) {
  engine_.SetStreamPause(frame, afterResend);
}

void CUpgradeRunner::ArmCheck(uint32_t frame) {
  // The stream's end is checked on its own, after the last frame's answer.
  if (frame >= layout_->Frames()) return;
  // After configuration words the runner asks them first: the engine must not go on alone.
  if (ConfigChecksOn() && frame > 0 && !layout_->ConfigRuns(frame - 1).empty()) return;
  // Worked out while the stream runs on: the engine settles a check that matches by itself.
  const CCheckpointPolicy::CrcAsk ask = checkpoints_->Expected(frame);
  const Tries tries = CheckpointTries(ask.length);
  armedDelayMs_ = tries.FirstWaitMs();
  engine_.ArmStreamCheck(frame, ask.start, ask.length, ask.crc, tries,
                         PauseFor(checkpoints_->PauseAfterMatch(frame), frame));
}

void CUpgradeRunner::OnCheckAnswer(uint16_t deviceCrc) {
  const Checking checking = checking_;
  MeasureCrcAnswer();
  checking_ = Checking::None;
  switch (checking) {
    case Checking::Config:
      OnConfigAnswer(deviceCrc);
      return;
    case Checking::Search:
      if (deviceCrc == expectedCrc_)
        searchLow_ = searchMid_;
      else
        searchHigh_ = searchMid_ - 1;
      NextSearchStep();
      return;
    case Checking::ResumeProbe:
      if (deviceCrc == firstWord_[0]) {
        NextSearchStep();
      } else if (deviceCrc == firstWord_[1]) {
        AppendLog("  The Velmar holds none of this firmware: a full upgrade follows.");
        StartFullUpgrade();
      } else {
        AppendLog("  The Velmar answers a CRC of a small range wrongly: a full upgrade follows.");
        StartFullUpgrade();
      }
      return;
    case Checking::Tail:
      if (deviceCrc == expectedCrc_) {
        tailAt_ += crcAskLength_;
        AskTailPart();
      } else {
        AppendLog("  The Velmar's flash is not erased from frame " + std::to_string(searchLow_) +
                  " on: a full upgrade follows.");
        StartFullUpgrade();
      }
      return;
    case Checking::Checkpoint:
    case Checking::None:
      break;
  }
  const bool matched = deviceCrc == expectedCrc_;
  // The engine went on by itself only when the answer it took was this match.
  const bool engineWentOn = engineAsked_ && engine_.TakeCheckContinued();
  // A resume that differs again after its first repair is not on the flash it expected.
  if (resumed_ && !matched && ++resumeMisses_ >= 2) {
    AppendLog("  The Velmar's flash differs where the upgrade resumed: a full upgrade follows.");
    StartFullUpgrade();
    return;
  }
  if (matched) resumed_ = false;
  const uint32_t next = stopFrame_;
  const CCheckpointPolicy::Decision decision = checkpoints_->Answer(deviceCrc);
  switch (decision.next) {
    case CCheckpointPolicy::Next::Continue: {
      if (CheckpointsTooSlow()) {
        char why[96];
        std::snprintf(why, sizeof why, "takes %llu ms for a checkpoint's CRC",
                      static_cast<unsigned long long>(fastestCheckMs_));
        DropCheckpoints(why);
        if (!engineWentOn && !engine_.ContinueStream()) {
          report_.streamCompleted = true;
          workflow_.OnStreamEnded();
        }
        break;
      }
      // The configuration words of the frames since the last check, before anything else.
      if (!engineWentOn && AskConfigRuns(next)) break;
      // Armed before the stream goes on: a worker faster than this loop would otherwise reach
      // the pause before its check.
      const uint32_t pauseAt = PauseFor(decision.pauseAt, next);
      PauseStreamAt(pauseAt, decision.afterResend);
      ArmCheck(pauseAt);
      // A check the engine asked for itself and found matching has already gone on.
      if (!engineWentOn && !engine_.ContinueStream()) EndStream();
      break;
    }
    case CCheckpointPolicy::Next::SeekTo: {
      const uint32_t pauseAt = PauseFor(decision.pauseAt, decision.frame);
      PauseStreamAt(pauseAt, decision.afterResend);
      ArmCheck(pauseAt);
      if (!engine_.SeekStream(decision.frame, options_.retry.programFrame)) EndStream();
      break;
    }
    case CCheckpointPolicy::Next::GiveUp:
      AppendLog("  The Velmar's CRC still differs after " +
                std::to_string(checkpoints_->JumpsBack()) +
                " jumps back: the checkpoints give up.");
      GiveUp();
      break;
  }
}

void CUpgradeRunner::UseFinalTries() {
  finalAskedAtMs_ = time_.clock->NowMs();
  RetryPolicy retry = options_.retry;
  retry.crcRequest = FinalTries();
  workflow_.SetRetryPolicy(retry);
}

void CUpgradeRunner::GiveUp() {
  LogCheckpoints();
  UseFinalTries();
  // The stream was not completed: the device's answer to the final question decides, or its
  // silence, as when a frame's tries run out without checkpoints.
  workflow_.OnStreamGivenUp(!stopUnanswered_);
}

void CUpgradeRunner::LogCheckpoints() {
  workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
  AppendLog("  Checkpoints: " + std::to_string(checkpoints_->Checkpoints()) + " checked, " +
            std::to_string(checkpoints_->JumpsBack()) + " jumps back, " +
            std::to_string(checkpoints_->FramesResent()) + " frames sent again");
}

void CUpgradeRunner::EndStream() {
  report_.streamCompleted = true;
  LogCheckpoints();
  UseFinalTries();
  workflow_.OnStreamEnded();
}

void CUpgradeRunner::Handle(const CQueuedSink::Notification& n) {
  if (n.reply && n.code == CMD_READ_CRC) crcAnswered_ = true;
  // The erase is answered: the probe goes out, then the stream as the window's.
  if (n.reply && n.code == CMD_ERASE && options_.earnDepartures && probe_ == Probe::None &&
      checkpoints_ && workflow_.CurrentStep() == Step::Erasing) {
    AskProbe(n.copy);
    return;
  }
  if (probe_ == Probe::Asked) {
    if (n.reply && n.code == CMD_READ_CRC && n.copy.size() >= 2) {
      OnProbeAnswer(static_cast<uint16_t>(n.copy[0] | (n.copy[1] << 8)));
      return;
    }
    // A device working out the probe may drop what comes meanwhile: while its answer may still
    // come, a frame's tries do not end the run.
    if (!n.reply && n.code == CMD_PROGRAM &&
        time_.clock->NowMs() < probeLastMs_ + kCrcAllowanceMs && engine_.RestartFrameTries())
      return;
    // The stream ended, or a frame stayed unanswered, before the probe's answer came.
    if (n.code == CMD_PROGRAM) OnProbeAnswer(std::nullopt);
  }
  if (probe_ == Probe::Judging && n.code == CMD_PROGRAM) JudgeProbe(true);
  const bool streaming = checkpoints_ && probe_ != Probe::Asked && probe_ != Probe::Judging &&
                         workflow_.CurrentStep() == Step::Programming;
  // Any CRC answer before the final question is one a late copy of could reach it.
  // (The layout's CRC: the engine's would move its reader while it streams.)
  if (layout_ && n.reply && n.code == CMD_READ_CRC && n.copy.size() >= 2 &&
      (checking_ != Checking::None || workflow_.CurrentStep() != Step::Verifying) &&
      static_cast<uint16_t>(n.copy[0] | (n.copy[1] << 8)) == layout_->ImageCrc())
    imageCrcSeen_ = true;
  if (n.paused) {
    if (streaming && checking_ == Checking::None) StopStream(n.frame, false, n.asking);
    return;
  }
  if (!n.reply && streaming && n.code == CMD_PROGRAM && checking_ == Checking::None) {
    const uint32_t next = engine_.StreamFrame();
    // A frame that writes outside the range is held only on its own answer: no CRC can stand
    // in for it, so the stream ends as it would without checkpoints.
    if (next > 0 && layout_->WritesOutside(next - 1) && next - 1 >= checkpoints_->HighWater()) {
      LogCheckpoints();
      workflow_.OnStreamGivenUp(false);
      return;
    }
    // Whether the device took the unanswered frame is for its CRC to tell.
    StopStream(next, true, false);
    return;
  }
  if (!n.reply && checking_ != Checking::None) {
    if (checking_ == Checking::ResumeProbe) {
      checking_ = Checking::None;
      unknownCopiesUntilMs_ = time_.clock->NowMs() + kCrcAllowanceMs + 1000;
      AppendLog("  The Velmar did not answer a CRC of a small range: a full upgrade follows.");
      StartFullUpgrade();
      return;
    }
    const bool searching = checking_ == Checking::Search || checking_ == Checking::Tail;
    checking_ = Checking::None;
    workflow_.OnLoaderNoReply(n.code);
    if (searching) Finish({Outcome::NoResponse, Step::Verifying});
    return;
  }
  if (n.reply && n.code == CMD_READ_CRC && checking_ != Checking::None) {
    if (n.copy.size() < 2) return;
    const auto deviceCrc = static_cast<uint16_t>(n.copy[0] | (n.copy[1] << 8));
    // An earlier request's copy answered: this check's own answer is still to come.
    if (deviceCrc != expectedCrc_ && IsStaleCopy(deviceCrc)) return;
    NoteCopies(deviceCrc);
    lastSpanAnswerMs_ = time_.clock->NowMs();
    OnCheckAnswer(deviceCrc);
    return;
  }
  if (n.reply && n.code == CMD_PROGRAM && streaming) {
    // Only the stream's own end counts: a copy of an earlier end while a window is sent again
    // is old news.
    if (checking_ == Checking::None && engine_.StreamFrame() >= layout_->Frames())
      StopStream(layout_->Frames(), false, false);
    return;
  }
  if (!n.reply) {
    // Asked before the workflow moves on: the cause belongs to the command that ran out.
    const SendError cause = engine_.UnreachableCause(n.code);
    const bool wasDone = done_;
    workflow_.OnLoaderNoReply(n.code);
    if (!wasDone && done_ && report_.outcome == Outcome::NoResponse) report_.cause = cause;
    return;
  }
  if (n.code == CMD_READ_CRC && options_.mode == RunMode::Upgrade &&
      workflow_.CurrentStep() == Step::Verifying && HoldFinalAnswer(n))
    return;
  if (n.code == CMD_READ_CRC && CurrentStep() == Step::Verifying && !report_.deviceCrc &&
      n.copy.size() >= 2) {
    if (finalAskedAtMs_ > 0)
      longestCrcMs_ = std::max(longestCrcMs_, time_.clock->NowMs() - finalAskedAtMs_);
    report_.deviceCrc = static_cast<uint16_t>(n.copy[0] | (n.copy[1] << 8));
  }
  // The stream's end: show the full bar while the stream is still the current command.
  if (n.code == CMD_PROGRAM && workflow_.CurrentStep() == Step::Programming) {
    workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
    finalAskedAtMs_ = time_.clock->NowMs();
    report_.streamCompleted = true;
  }
  workflow_.OnLoaderReply(n.code, n.copy);
  if (!done_ && !connectedSeen_ && workflow_.Connected()) {
    connectedSeen_ = true;
    OnConnected();
  }
}

UpgradeReport CUpgradeRunner::Run(uint32_t address, uint16_t port,
                                  const std::atomic<bool>& interrupt) {
  const uint64_t start = time_.clock->NowMs();
  address_ = address;
  port_ = port;
  report_ = {};
  report_.mode = options_.mode;
  report_.records = engine_.RecordCount();
  if (options_.shared) engine_.UseImageRange(options_.shared->Range());
  done_ = false;
  connectedSeen_ = false;
  checking_ = Checking::None;
  resumed_ = false;
  resumeMisses_ = 0;
  crcAsked_ = false;
  imageCrcSeen_ = false;
  crcMsPerKib_ = -1;
  crcAnswered_ = false;
  longestCrcMs_ = 0;
  engine_.UseResendTimer(options_.mode == RunMode::Upgrade ? options_.adaptive : std::nullopt);
  report_.resendTiming = options_.mode == RunMode::Upgrade ? options_.adaptive : std::nullopt;
  probe_ = Probe::None;
  configAsks_.clear();
  configRetried_.clear();
  configChecked_ = configNext_ = 0;
  lastSpanAnswerMs_ = finalAskedAtMs_ = 0;
  engine_.TakeCheckContinued();
  copies_.clear();
  unknownCopiesUntilMs_ = 0;
  checkMs_ = 0;
  fastestCheckMs_ = UINT64_MAX;
  streamStartMs_ = start;
  // Where late copies are possible, a frame that sets an address base waits for a quiet line.
  if (options_.earnDepartures) engine_.SetQuietTimes({500, kBaseQuietMs});
  slowestFirstTryMs_ = 0;
  finalAsks_ = 1;
  drainUntilMs_.reset();
  report_.resumeAsked = options_.resume && options_.mode == RunMode::Upgrade;
  const uint32_t every = options_.checkpointEvery > 0 ? options_.checkpointEvery
                         : options_.resume            ? kResumeCheckpointEvery
                                                      : 0;
  report_.checkpointEvery = options_.mode == RunMode::Upgrade ? every : 0;
  if (report_.checkpointEvery > 0) {
    // Laid out before the stream: the engine's reader is not to be moved while it streams.
    if (!layout_ && options_.shared) layout_ = &options_.shared->Layout();
    if (!layout_) layout_ = (ownLayout_ = std::make_unique<CStreamLayout>(engine_.Table())).get();
    checkpoints_ = std::make_unique<CCheckpointPolicy>(*layout_, every);
  }
  workflow_.ResetFlags();
  workflow_.SetRetryPolicy(options_.retry);
  stepStartMs_ = start;
  timedStep_ = Step::Idle;
  workflow_.OnConnect();
  CountTime();
  if (!engine_.IsLinkOpen()) Finish({Outcome::NoResponse, Step::Connecting});  // said why

  uint64_t nextTick = time_.clock->NowMs() + timerPeriodMs_;
  while (!done_) {
    if (interrupt) {
      const Step step = CurrentStep();
      workflow_.Stop();
      Finish({Outcome::Interrupted, step});  // if Stop had none to tell
      break;
    }
    // Not one version request got out: this PC has no way to the device, and 29 more tries
    // would only keep the person waiting for the same answer.
    if (workflow_.CurrentStep() == Step::Connecting) {
      const SendError cause = engine_.UnreachableCause(CMD_GET_VERSION);
      if (cause != SendError::None) {
        AppendLog(texts::CannotReach(DottedAddress(address_)));
        report_.cause = cause;
        Finish({Outcome::NoResponse, Step::Connecting});
        break;
      }
    }
    if (drainUntilMs_ && time_.clock->NowMs() >= *drainUntilMs_) AskFinalAgain();
    ServiceProbe();
    const bool probing = probe_ == Probe::Asked || probe_ == Probe::Judging;
    uint64_t wakeUp = std::min(nextTick, time_.clock->NowMs() + (probing ? 2 : 50));
    if (drainUntilMs_) wakeUp = std::min(wakeUp, *drainUntilMs_);
    if (auto n = sink_.PopUntilMs(wakeUp)) {
      Handle(*n);
      // The bar starts with the stream, so its first rate is measured from the first frame.
      if (CurrentStep() == Step::Programming && timedStep_ != Step::Programming)
        workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
      CountTime();
    }
    if (const uint64_t now = time_.clock->NowMs(); timerId_ >= 0 && now >= nextTick) {
      workflow_.OnProgressTimer(timerId_);
      // Ticks missed while an event was handled are not made up for.
      while (nextTick <= now) nextTick += timerPeriodMs_;
    }
  }
  CountTime();
  // Leave nothing running: a connected device is disconnected the way the window does it.
  workflow_.Stop();
  report_.counters = engine_.GetCounters();
  if (!report_.fellBack) report_.resendEstimate = engine_.ResendEstimate();
  if (checkpoints_) {
    report_.checkpoints = checkpoints_->Checkpoints();
    report_.jumpsBack = checkpoints_->JumpsBack();
    report_.framesResent = checkpoints_->FramesResent();
  }
  report_.totalSeconds = (time_.clock->NowMs() - start) / 1000.0;
  if (crcAnswered_) report_.longestCrcMs = static_cast<double>(longestCrcMs_);
  return report_;
}

}  // namespace velmar
