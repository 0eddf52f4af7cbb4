#include "tools/upgrade/upgrade_runner.h"

#include <cstdio>

#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {

using Clock = std::chrono::steady_clock;

int ExitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Verified:
      return 0;
    case Outcome::NoResponse:
      return 1;
    case Outcome::VerificationFailed:
      return 2;
    case Outcome::Interrupted:
      return 130;
  }
  return 1;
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

CUpgradeRunner::CUpgradeRunner(CLoaderEngine& engine, IRunnerOutput& output, RunOptions options)
    : engine_(engine),
      output_(output),
      options_(std::move(options)),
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
  output_.Progress(workflow_.CurrentStep(), position, maximum);
}

void CUpgradeRunner::StartProgressTimer(int id, int periodMs) {
  timerId_ = id;
  timerPeriod_ = std::chrono::milliseconds(periodMs);
}

void CUpgradeRunner::ShowResult(const UpgradeResult& result) {
  Finish(result.outcome, result.step);
}

void CUpgradeRunner::Finish(Outcome outcome, Step step) {
  if (done_) return;
  report_.outcome = outcome;
  report_.failedAt = step;
  done_ = true;
}

Step CUpgradeRunner::CurrentStep() const {
  return verifying_ ? Step::Verifying : workflow_.CurrentStep();
}

void CUpgradeRunner::CountTime() {
  const auto now = Clock::now();
  // The start command goes out inside the CRC answer, so its moment counts as verifying.
  const int slot = timedStep_ == Step::Starting ? 3 : static_cast<int>(timedStep_) - 1;
  if (slot >= 0 && slot < 4)
    report_.phaseSeconds[slot] += std::chrono::duration<double>(now - stepStart_).count();
  timedStep_ = CurrentStep();
  stepStart_ = now;
}

void CUpgradeRunner::OnConnected() {
  report_.versionMajor = workflow_.VersionMajor();
  report_.versionMinor = workflow_.VersionMinor();
  CountTime();
  switch (options_.mode) {
    case RunMode::Upgrade:
      workflow_.OnUpgrade();
      break;
    case RunMode::Probe:
      Finish(Outcome::Verified, Step::Idle);
      break;
    case RunMode::Verify:
      verifying_ = true;
      engine_.BuildCommand(CMD_READ_CRC, options_.retry.crcRequest);
      break;
  }
}

void CUpgradeRunner::Handle(const CQueuedSink::Notification& n) {
  if (!n.reply) {
    // Asked before the workflow moves on: the cause belongs to the command that ran out.
    const SendError cause = engine_.UnreachableCause(n.code);
    const bool wasDone = done_;
    workflow_.OnLoaderNoReply(n.code);
    if (verifying_ && n.code == CMD_READ_CRC) Finish(Outcome::NoResponse, Step::Verifying);
    if (!wasDone && done_ && report_.outcome == Outcome::NoResponse) report_.cause = cause;
    return;
  }
  if (n.code == CMD_READ_CRC && CurrentStep() == Step::Verifying && !report_.deviceCrc &&
      n.copy.size() >= 2) {
    report_.deviceCrc = static_cast<uint16_t>(n.copy[0] | (n.copy[1] << 8));
  }
  if (verifying_) {
    if (n.code != CMD_READ_CRC || !report_.deviceCrc) return;
    const uint16_t imageCrc = engine_.GetImageCrc();
    const std::string name =
        options_.firmwareName.empty() ? std::string("v") + kFirmwareVersion : options_.firmwareName;
    char figures[48];
    std::snprintf(figures, sizeof figures, ": its CRC 0x%04X, the image's 0x%04X",
                  *report_.deviceCrc, imageCrc);
    const bool holds = *report_.deviceCrc == imageCrc;
    AppendLog((holds ? "The Velmar holds " : "The Velmar does not hold ") + name + figures);
    Finish(holds ? Outcome::Verified : Outcome::VerificationFailed, Step::Verifying);
    return;
  }
  // The stream's end: show the full bar while the stream is still the current command.
  if (n.code == CMD_PROGRAM && workflow_.CurrentStep() == Step::Programming)
    workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
  workflow_.OnLoaderReply(n.code, n.copy);
  if (!done_ && !connectedSeen_ && workflow_.Connected()) {
    connectedSeen_ = true;
    OnConnected();
  }
}

UpgradeReport CUpgradeRunner::Run(uint32_t address, uint16_t port,
                                  const std::atomic<bool>& interrupt) {
  const auto start = Clock::now();
  address_ = address;
  port_ = port;
  report_ = {};
  report_.mode = options_.mode;
  report_.records = engine_.RecordCount();
  done_ = false;
  connectedSeen_ = false;
  verifying_ = false;
  workflow_.ResetFlags();
  stepStart_ = start;
  timedStep_ = Step::Idle;
  workflow_.OnConnect();
  CountTime();
  if (!engine_.IsLinkOpen()) Finish(Outcome::NoResponse, Step::Connecting);  // said why

  auto nextTick = Clock::now() + timerPeriod_;
  while (!done_) {
    if (interrupt) {
      const Step step = CurrentStep();
      workflow_.Stop();
      Finish(Outcome::Interrupted, step);  // if Stop had none to tell
      break;
    }
    // Not one version request got out: this PC has no way to the device, and 29 more tries
    // would only keep the person waiting for the same answer.
    if (workflow_.CurrentStep() == Step::Connecting) {
      const SendError cause = engine_.UnreachableCause(CMD_GET_VERSION);
      if (cause != SendError::None) {
        AppendLog(texts::CannotReach(DottedAddress(address_)));
        report_.cause = cause;
        Finish(Outcome::NoResponse, Step::Connecting);
        break;
      }
    }
    const auto wakeUp = std::min(nextTick, Clock::now() + std::chrono::milliseconds(50));
    if (auto n = sink_.PopUntil(wakeUp)) {
      Handle(*n);
      // The bar starts with the stream, so its first rate is measured from the first frame.
      if (CurrentStep() == Step::Programming && timedStep_ != Step::Programming)
        workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
      CountTime();
    }
    if (timerId_ >= 0 && Clock::now() >= nextTick) {
      workflow_.OnProgressTimer(timerId_);
      nextTick += timerPeriod_;
    }
  }
  CountTime();
  // Leave nothing running: a connected device is disconnected the way the window does it.
  verifying_ = false;
  workflow_.Stop();
  report_.counters = engine_.GetCounters();
  report_.totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report_;
}

}  // namespace velmar
