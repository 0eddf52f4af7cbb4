#include "upgrade/upgrade_runner.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {

uint16_t EarlyEraseMs(uint64_t versionMs, const Tries& erase) {
  const uint64_t ms = std::max(kEarlyEraseFloorMs, kEarlyEraseTimes * versionMs);
  return ms < erase.delayMs ? static_cast<uint16_t>(ms) : 0;
}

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
  if (stream_ && stream_->Checking()) return;
  output_.Progress(workflow_.CurrentStep(), position, maximum);
}

void CUpgradeRunner::StartProgressTimer(int id, int periodMs) {
  timerId_ = id;
  timerPeriodMs_ = static_cast<uint64_t>(periodMs);
}

void CUpgradeRunner::ShowResult(const UpgradeResult& result) {
  Finish(result);
}

CUpgradeRunner::~CUpgradeRunner() = default;

void CUpgradeRunner::Finish(const UpgradeResult& result) {
  if (done_) return;
  report_.outcome = result.outcome;
  report_.failedAt = result.step;
  done_ = true;
}

Step CUpgradeRunner::CurrentStep() const {
  return stream_ && stream_->Searching() ? Step::Verifying : workflow_.CurrentStep();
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
      if (stream_ && options_.earnDepartures) UseEarlyErase();
      if (stream_)
        stream_->Begin();
      else
        workflow_.OnUpgrade();
      break;
    case RunMode::Probe:
      Finish({Outcome::Verified, Step::Idle});  // the answer was all a probe asked for
      break;
    case RunMode::Verify:
      workflow_.OnVerify();
      break;
  }
}

void CUpgradeRunner::UseEarlyErase() {
  // A version request sent more than once may still be answered late, and such an answer would
  // pass for the idle device's: no early copy then.
  if (engine_.SendsOf(CMD_GET_VERSION) != 1) return;
  // The version answer's time, since its one send.
  const uint64_t now = time_.clock->NowMs();
  const uint64_t versionMs = now > startMs_ ? now - startMs_ : 0;
  // A wait past the erase's own delay would cost more than the copy saved.
  const uint16_t earlyMs = EarlyEraseMs(versionMs, options_.retry.erase);
  if (earlyMs > 0) stream_->AskIdleDuringErase(earlyMs);
}

void CUpgradeRunner::OnStreamEnd(const StreamEnd& end) {
  switch (end.kind) {
    case StreamEnd::Kind::Completed:
      UseFinalTries();
      workflow_.OnStreamEnded();
      return;
    case StreamEnd::Kind::GivenUp:
      UseFinalTries();
      workflow_.OnStreamGivenUp(end.deviceAnswers);
      return;
    case StreamEnd::Kind::CheckUnanswered:
      workflow_.OnLoaderNoReply(CMD_READ_CRC);
      return;
    case StreamEnd::Kind::SearchUnanswered:
      workflow_.OnLoaderNoReply(CMD_READ_CRC);
      Finish({Outcome::NoResponse, Step::Verifying});
      return;
  }
}

Tries CUpgradeRunner::FinalTries() {
  const auto link = engine_.ResendEstimate();
  return timing_.FinalTries(options_.retry.crcRequest, layout_ ? layout_->Range().length : 0,
                            link ? std::optional<double>(link->timeoutMs) : std::nullopt);
}

void CUpgradeRunner::UseFinalTries() {
  final_.Asked(time_.clock->NowMs());
  RetryPolicy retry = options_.retry;
  retry.crcRequest = FinalTries();
  workflow_.SetRetryPolicy(retry);
}

void CUpgradeRunner::AskFinalAgain() {
  final_.Asked(time_.clock->NowMs());
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  engine_.ImageRange(start, length, crc);
  engine_.BuildCrcRequest(start, length, crc, FinalTries());
}

bool CUpgradeRunner::HoldFinalAnswer(uint16_t deviceCrc) {
  CFinalCheck::Before before;
  if (stream_) {
    before.otherCrcs = stream_->OtherCrcsAsked();
    before.imageCrcSeen = stream_->ImageCrcSeen();
    before.confirmed = stream_->Confirmed();
    before.lastSpanAnswerMs = stream_->LastSpanAnswerMs();
  }
  const bool matches = deviceCrc == engine_.GetImageCrc();
  switch (final_.Judge(deviceCrc, engine_.GetImageCrc(), time_.clock->NowMs(), before, timing_)) {
    case CFinalCheck::Verdict::Take:
      return false;
    case CFinalCheck::Verdict::ReadPast:
      // The engine took a known copy as the request's answer, as it takes any: it goes on
      // waiting, unless late answers drain and the question is asked again at the end.
      if (!final_.Draining()) engine_.KeepAwaiting();
      return true;
    case CFinalCheck::Verdict::Drain:
      AppendLog(
          matches ? "  The Velmar's CRC matches, but may answer an earlier request: asking again."
                  : "  The Velmar's CRC differs, but may answer an earlier request: asking again.");
      return true;
  }
  return false;
}

void CUpgradeRunner::Handle(const CQueuedSink::Notification& n) {
  if (stream_ && stream_->Take(n)) return;
  if (!n.reply) {
    // Asked before the workflow moves on: the cause belongs to the command that ran out.
    const SendError cause = engine_.UnreachableCause(n.code);
    const bool wasDone = done_;
    workflow_.OnLoaderNoReply(n.code);
    if (!wasDone && done_ && report_.outcome == Outcome::NoResponse) report_.cause = cause;
    return;
  }
  const bool final = n.deviceCrc && CurrentStep() == Step::Verifying;
  if (final && options_.mode == RunMode::Upgrade && HoldFinalAnswer(*n.deviceCrc)) return;
  if (final && !report_.deviceCrc) {
    if (const auto asked = final_.AskedAtMs()) timing_.NoteLongest(time_.clock->NowMs() - *asked);
    report_.deviceCrc = n.deviceCrc;
  }
  // The stream's end: show the full bar while the stream is still the current command.
  if (n.code == CMD_PROGRAM && workflow_.CurrentStep() == Step::Programming) {
    workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
    final_.Asked(time_.clock->NowMs());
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
  Begin(address, port);
  while (Turn(interrupt)) {
  }
  return End();
}

void CUpgradeRunner::Begin(uint32_t address, uint16_t port) {
  startMs_ = time_.clock->NowMs();
  address_ = address;
  port_ = port;
  report_ = {};
  report_.mode = options_.mode;
  report_.records = engine_.RecordCount();
  if (options_.shared) engine_.UseImageRange(options_.shared->Range());
  done_ = false;
  connectedSeen_ = false;
  timing_ = {};
  final_ = CFinalCheck(options_.retry.crcRequest.delayMs);
  const bool upgrade = options_.mode == RunMode::Upgrade;
  engine_.UseResendTimer(upgrade ? options_.adaptive : std::nullopt);
  report_.resendTiming = upgrade ? options_.adaptive : std::nullopt;
  report_.resumeAsked = options_.resume && upgrade;
  const uint32_t every = options_.checkpointEvery > 0 ? options_.checkpointEvery
                         : options_.resume            ? kResumeCheckpointEvery
                                                      : 0;
  report_.checkpointEvery = upgrade ? every : 0;
  stream_.reset();
  if (report_.checkpointEvery > 0) {
    // Laid out before the stream: the engine's reader is not to be moved while it streams.
    if (!layout_ && options_.shared) layout_ = &options_.shared->Layout();
    if (!layout_) layout_ = (ownLayout_ = std::make_unique<CStreamLayout>(engine_.Table())).get();
    stream_ = std::make_unique<CCheckedStream>(
        engine_, workflow_, static_cast<IStreamOwner&>(*this), *layout_,
        CheckedStreamOptions{options_.retry, every, options_.resume, options_.earnDepartures,
                             options_.adaptive},
        *time_.clock, report_, timing_);
  }
  workflow_.ResetFlags();
  workflow_.SetRetryPolicy(options_.retry);
  stepStartMs_ = startMs_;
  timedStep_ = Step::Idle;
  workflow_.OnConnect();
  CountTime();
  if (!engine_.IsLinkOpen()) Finish({Outcome::NoResponse, Step::Connecting});  // said why
  nextTickMs_ = time_.clock->NowMs() + timerPeriodMs_;
}

bool CUpgradeRunner::Turn(const std::atomic<bool>& interrupt) {
  if (done_) return false;
  if (interrupt) {
    const Step step = CurrentStep();
    workflow_.Stop();
    Finish({Outcome::Interrupted, step});  // if Stop had none to tell
    return false;
  }
  // Not one version request got out: this PC has no way to the device, and 29 more tries
  // would only keep the person waiting for the same answer.
  if (workflow_.CurrentStep() == Step::Connecting) {
    const SendError cause = engine_.UnreachableCause(CMD_GET_VERSION);
    if (cause != SendError::None) {
      AppendLog(texts::CannotReach(DottedAddress(address_)));
      report_.cause = cause;
      Finish({Outcome::NoResponse, Step::Connecting});
      return false;
    }
  }
  const auto drainUntil = final_.DrainUntilMs();
  if (drainUntil && time_.clock->NowMs() >= *drainUntil) AskFinalAgain();
  if (stream_) stream_->Service();
  const bool probing = stream_ && stream_->Probing();
  uint64_t wakeUp = std::min(nextTickMs_, time_.clock->NowMs() + (probing ? 2 : 50));
  if (const auto until = final_.DrainUntilMs()) wakeUp = std::min(wakeUp, *until);
  if (auto n = sink_.PopUntilMs(wakeUp)) {
    Handle(*n);
    // The bar starts with the stream, so its first rate is measured from the first frame.
    if (CurrentStep() == Step::Programming && timedStep_ != Step::Programming)
      workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
    CountTime();
  }
  if (const uint64_t now = time_.clock->NowMs(); timerId_ >= 0 && now >= nextTickMs_) {
    workflow_.OnProgressTimer(timerId_);
    // Ticks missed while an event was handled are not made up for.
    while (nextTickMs_ <= now) nextTickMs_ += timerPeriodMs_;
  }
  return !done_;
}

UpgradeReport CUpgradeRunner::End() {
  CountTime();
  // Leave nothing running: a connected device is disconnected the way the window does it.
  workflow_.Stop();
  report_.counters = engine_.GetCounters();
  if (!report_.fellBack) report_.resendEstimate = engine_.ResendEstimate();
  if (stream_) stream_->Count(report_);
  report_.totalSeconds = (time_.clock->NowMs() - startMs_) / 1000.0;
  if (const auto longest = timing_.Longest()) report_.longestCrcMs = static_cast<double>(*longest);
  return report_;
}

}  // namespace velmar
