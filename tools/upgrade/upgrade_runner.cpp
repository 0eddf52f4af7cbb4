#include "tools/upgrade/upgrade_runner.h"

namespace velmar {

using Clock = std::chrono::steady_clock;

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Connecting:
      return "version request";
    case Phase::Erasing:
      return "erase";
    case Phase::Programming:
      return "programming";
    case Phase::Verifying:
      return "CRC request";
    case Phase::Done:
      return "done";
  }
  return "?";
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
  output_.Progress(phase_, position, maximum);
}

void CUpgradeRunner::StartProgressTimer(int id, int periodMs) {
  timerId_ = id;
  timerPeriod_ = std::chrono::milliseconds(periodMs);
}

void CUpgradeRunner::EnterPhase(Phase phase) {
  const auto now = Clock::now();
  if (phase_ != Phase::Done)
    report_.phaseSeconds[static_cast<int>(phase_)] +=
        std::chrono::duration<double>(now - phaseStart_).count();
  phase_ = phase;
  phaseStart_ = now;
}

void CUpgradeRunner::Finish(Outcome outcome) {
  report_.outcome = outcome;
  if (outcome == Outcome::NoResponse) report_.failedAt = phase_;
  done_ = true;
}

UpgradeReport CUpgradeRunner::Run(uint32_t address, uint16_t port,
                                  const std::atomic<bool>& interrupt) {
  const auto start = Clock::now();
  address_ = address;
  port_ = port;
  report_ = {};
  report_.records = engine_.RecordCount();
  done_ = false;
  verificationFailed_ = false;
  phase_ = Phase::Connecting;
  phaseStart_ = start;
  workflow_.ResetFlags();
  workflow_.OnConnect();
  if (!engine_.IsLinkOpen()) Finish(Outcome::NoResponse);  // the link has said why

  auto nextTick = Clock::now() + timerPeriod_;
  while (!done_) {
    if (interrupt) {
      Finish(Outcome::Interrupted);
      break;
    }
    const auto wakeUp = std::min(nextTick, Clock::now() + std::chrono::milliseconds(50));
    if (auto n = sink_.PopUntil(wakeUp)) {
      if (!n->reply) {
        workflow_.OnLoaderNoReply(n->code);
        // The erase that follows a failed verification ends the run either way.
        Finish(verificationFailed_ ? Outcome::VerificationFailed : Outcome::NoResponse);
        continue;
      }
      // The stream's end: show the full bar while the stream is still the current command.
      if (n->code == CMD_PROGRAM && phase_ == Phase::Programming)
        workflow_.OnProgressTimer(CUpgradeWorkflow::kProgressTimerId);
      workflow_.OnLoaderReply(n->code, n->copy);
      switch (n->code) {
        case CMD_GET_VERSION:
          if (phase_ == Phase::Connecting) {
            report_.versionMajor = n->copy.size() > 0 ? n->copy[0] : 0;
            report_.versionMinor = n->copy.size() > 1 ? n->copy[1] : 0;
            EnterPhase(Phase::Erasing);
            workflow_.OnUpgrade();
          }
          break;
        case CMD_ERASE:
          if (verificationFailed_)
            Finish(Outcome::VerificationFailed);
          else if (phase_ == Phase::Erasing)
            EnterPhase(Phase::Programming);
          break;
        case CMD_PROGRAM:
          if (phase_ == Phase::Programming) EnterPhase(Phase::Verifying);
          break;
        case CMD_READ_CRC:
          // A match has already started the application and disconnected.
          if (!workflow_.Connected()) {
            Finish(Outcome::Verified);
          } else {
            verificationFailed_ = true;
          }
          break;
        default:
          break;
      }
    }
    if (timerId_ >= 0 && Clock::now() >= nextTick) {
      workflow_.OnProgressTimer(timerId_);
      nextTick += timerPeriod_;
    }
  }
  EnterPhase(Phase::Done);
  // Leave nothing running: a connected device is disconnected the way the window does it.
  if (workflow_.Connected()) {
    workflow_.OnConnect();
  } else {
    engine_.StopWorker();
    if (engine_.IsLinkOpen()) engine_.CloseLink();
  }
  report_.counters = engine_.GetCounters();
  report_.totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report_;
}

}  // namespace velmar
