#include "tools/upgrade/upgrade_runner.h"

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

CUpgradeRunner::CUpgradeRunner(CLoaderEngine& engine, IRunnerOutput& output)
    : engine_(engine), output_(output), workflow_(*this, engine, sink_) {}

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
  if (done_) return;
  report_.outcome = result.outcome;
  report_.failedAt = result.step;
  done_ = true;
}

void CUpgradeRunner::CountTime() {
  const auto now = Clock::now();
  // The start command goes out inside the CRC answer, so its moment counts as verifying.
  const int slot = timedStep_ == Step::Starting ? 3 : static_cast<int>(timedStep_) - 1;
  if (slot >= 0 && slot < 4)
    report_.phaseSeconds[slot] += std::chrono::duration<double>(now - stepStart_).count();
  timedStep_ = workflow_.CurrentStep();
  stepStart_ = now;
}

UpgradeReport CUpgradeRunner::Run(uint32_t address, uint16_t port,
                                  const std::atomic<bool>& interrupt) {
  const auto start = Clock::now();
  address_ = address;
  port_ = port;
  report_ = {};
  report_.records = engine_.RecordCount();
  done_ = false;
  workflow_.ResetFlags();
  stepStart_ = start;
  timedStep_ = Step::Idle;
  workflow_.OnConnect();
  CountTime();
  if (!engine_.IsLinkOpen()) ShowResult({Outcome::NoResponse, Step::Connecting});  // said why

  bool upgradePressed = false;
  auto nextTick = Clock::now() + timerPeriod_;
  while (!done_) {
    if (interrupt) {
      workflow_.Stop();
      ShowResult({Outcome::Interrupted, workflow_.CurrentStep()});  // if Stop had none to tell
      break;
    }
    const auto wakeUp = std::min(nextTick, Clock::now() + std::chrono::milliseconds(50));
    if (auto n = sink_.PopUntil(wakeUp)) {
      if (!n->reply) {
        workflow_.OnLoaderNoReply(n->code);
      } else {
        // The stream's end: show the full bar while the stream is still the current command.
        if (n->code == CMD_PROGRAM && workflow_.CurrentStep() == Step::Programming)
          workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
        workflow_.OnLoaderReply(n->code, n->copy);
      }
      // Upgrade is pressed as soon as the device has answered, once.
      if (!done_ && !upgradePressed && workflow_.Connected()) {
        upgradePressed = true;
        report_.versionMajor = workflow_.VersionMajor();
        report_.versionMinor = workflow_.VersionMinor();
        CountTime();
        workflow_.OnUpgrade();
      }
      CountTime();
    }
    if (timerId_ >= 0 && Clock::now() >= nextTick) {
      workflow_.OnProgressTimer(timerId_);
      nextTick += timerPeriod_;
    }
  }
  CountTime();
  // Leave nothing running: a connected device is disconnected the way the window does it.
  workflow_.Stop();
  report_.counters = engine_.GetCounters();
  report_.totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report_;
}

}  // namespace velmar
