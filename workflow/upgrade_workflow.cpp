#include "workflow/upgrade_workflow.h"

#include "link/socket_platform.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {

using Control = IWorkflowView::Control;

const char* StepName(Step step) {
  switch (step) {
    case Step::Idle:
      return "idle";
    case Step::Connecting:
      return "version request";
    case Step::Erasing:
      return "erase";
    case Step::Programming:
      return "programming";
    case Step::Verifying:
      return "CRC request";
    case Step::Starting:
      return "start";
  }
  // The switch has no default, so a compiler can warn about a Step left out; this line serves
  // values outside the enumerators.
  return "?";
}

CUpgradeWorkflow::CUpgradeWorkflow(IWorkflowView& view, CLoaderEngine& engine, ILoaderSink& sink)
    : view_(view), engine_(engine), sink_(sink) {}

void CUpgradeWorkflow::ResetFlags() {
  upgrading_ = 0;
  connected_ = 0;
  listening_ = false;
  verifyFailed_ = false;
  checkOnly_ = false;
  unfinished_ = false;
  step_ = Step::Idle;
  versionMajor_ = versionMinor_ = -1;
}

void CUpgradeWorkflow::OnStartup() {
  ResetFlags();
  view_.EnableControl(Control::Upgrade, false);
  view_.EnableControl(Control::Connect, true);
  view_.ClearLog();
  for (const std::string& line : texts::GreetingLines(kFirmwareVersion, kReleaseDate))
    view_.AppendLog(line);
}

// Must run before the caller turns Upgrade off, or the later restore would bring back the disabled
// state.
void CUpgradeWorkflow::SaveButtonStates() {
  savedButtons_ = 0;
  if (view_.IsControlEnabled(Control::Connect)) savedButtons_ |= kConnectEnabledBit;
  if (view_.IsControlEnabled(Control::Upgrade)) savedButtons_ |= kUpgradeEnabledBit;
}

// A second Upgrade while one runs would rewind the stream over unerased flash, so the button
// stays off from Upgrade until the upgrade's result.
void CUpgradeWorkflow::RestoreButtonStates() {
  view_.EnableControl(Control::Connect, (savedButtons_ & kConnectEnabledBit) != 0);
  view_.EnableControl(Control::Upgrade,
                      (savedButtons_ & kUpgradeEnabledBit) != 0 && upgrading_ == 0);
}

void CUpgradeWorkflow::Report(Outcome outcome) {
  const Step step = step_;
  // The step is copied first because the result carries it. The state is cleared before the view
  // is told, so a view that asks from ShowResult already sees Idle.
  step_ = Step::Idle;
  verifyFailed_ = false;
  checkOnly_ = false;
  view_.ShowResult({outcome, step});
}

void CUpgradeWorkflow::OnConnect() {
  view_.ReadControls();
  if (connected_ != 0) {
    Disconnect(true);
    return;
  }
  view_.ClearLog();
  const uint32_t hostAddress = view_.AddressValue();
  if (!CanBeDeviceAddress(hostAddress)) {
    view_.AppendLog(texts::NotADeviceAddress(DottedAddress(hostAddress)));
    return;
  }
  const auto port = static_cast<uint16_t>(view_.PortValue() & 0xFFFF);
  if (engine_.IsLinkOpen()) engine_.CloseLink();
  engine_.OpenLink(port, htonl(hostAddress));
  if (!engine_.IsLinkOpen()) return;  // the link has told the user why
  engine_.StopWorker();
  listening_ = true;
  deviceAddress_ = hostAddress;
  step_ = Step::Connecting;
  engine_.StartWorker(&sink_);
  engine_.BuildCommand(CMD_GET_VERSION, retry_.versionRequest);
  view_.StartProgressTimer(kProgressTimerId, kProgressPeriodMs);
  view_.AppendLog(texts::kWaiting);
  SaveButtonStates();
  view_.EnableControl(Control::Upgrade, false);
}

void CUpgradeWorkflow::Disconnect(bool byUser) {
  connected_ = 0;
  listening_ = false;
  upgrading_ = 0;
  engine_.StopWorker();
  if (engine_.IsLinkOpen()) engine_.CloseLink();
  view_.AppendLog(texts::kDisconnected);
  if (byUser && unfinished_) view_.AppendLog(texts::kLeftUnfinished);
  unfinished_ = false;
  view_.EnableControl(Control::Upgrade, false);
  view_.EnableControl(Control::Address, true);
  view_.SetConnectLabel(texts::kConnectLabel);
  view_.EnableControl(Control::Connect, true);
  if (verifyFailed_)
    Report(Outcome::VerificationFailed);
  else if (step_ == Step::Starting)
    Report(Outcome::Verified);  // the worker sends a staged start before it ends
  else if (step_ != Step::Idle)
    Report(Outcome::Interrupted);
}

void CUpgradeWorkflow::Stop() {
  if (connected_ != 0) {
    Disconnect(false);
    return;
  }
  listening_ = false;
  engine_.StopWorker();
  if (engine_.IsLinkOpen()) engine_.CloseLink();
  if (step_ != Step::Idle) Report(Outcome::Interrupted);
}

void CUpgradeWorkflow::OnUpgrade() {
  if (verifyFailed_) Report(Outcome::VerificationFailed);  // a new attempt replaces it
  SaveButtonStates();
  view_.EnableControl(Control::Upgrade, false);
  engine_.LoadImageReader();
  upgrading_ = 1;
  unfinished_ = true;
  step_ = Step::Erasing;
  view_.AppendLog(texts::ProgrammingWith(firmwareName_));
  engine_.BuildCommand(CMD_ERASE, retry_.erase);
}

void CUpgradeWorkflow::OnResumeUpgrade() {
  if (verifyFailed_) Report(Outcome::VerificationFailed);
  SaveButtonStates();
  view_.EnableControl(Control::Upgrade, false);
  engine_.LoadImageReader();
  upgrading_ = 1;
  unfinished_ = true;
  step_ = Step::Programming;
  view_.AppendLog(texts::ProgrammingWith(firmwareName_));
  view_.AppendLog(texts::kReprogramming);
  RestoreButtonStates();
}

void CUpgradeWorkflow::OnLoaderReply(uint8_t code, const std::vector<uint8_t>& replyCopy) {
  // After a disconnect, answers still on their way (queued, late or duplicated) are old news:
  // acting on them would reconnect or stage commands the user never asked for.
  if (!listening_) return;
  // The device's answers carry no sequence number: an erase, end-of-stream or CRC answer
  // counts only in the step that awaits it. A duplicated, late or garbled one elsewhere
  // would restart the stream, or report a verification that never took place.
  const bool awaited = (code == CMD_ERASE && (step_ == Step::Erasing || verifyFailed_)) ||
                       (code == CMD_PROGRAM && step_ == Step::Programming) ||
                       (code == CMD_READ_CRC && step_ == Step::Verifying && !verifyFailed_);
  if (code != CMD_GET_VERSION && !awaited) return;
  // A reply copy holds at least the two CRC bytes; read defensively all the same.
  const uint8_t b0 = replyCopy.size() > 0 ? replyCopy[0] : 0;
  const uint8_t b1 = replyCopy.size() > 1 ? replyCopy[1] : 0;
  switch (code) {
    case CMD_GET_VERSION:
      if (connected_ == 0) {
        view_.ClearLog();
        view_.AppendLog(texts::kConnected);
        view_.EnableControl(Control::Address, false);
      }
      view_.AppendLog(texts::VersionLine(b0, b1));
      versionMajor_ = b0;
      versionMinor_ = b1;
      view_.EnableControl(Control::Upgrade, upgrading_ == 0);
      connected_ = 1;
      view_.SetConnectLabel(texts::kDisconnectLabel);
      if (step_ == Step::Connecting) step_ = Step::Idle;
      break;
    case CMD_ERASE:
      view_.AppendLog(texts::kErased);
      if (upgrading_ != 0) {
        engine_.BuildCommand(CMD_PROGRAM, retry_.programFrame);
        view_.AppendLog(texts::kReprogramming);
        step_ = Step::Programming;
      }
      RestoreButtonStates();
      if (verifyFailed_) Report(Outcome::VerificationFailed);
      break;
    case CMD_PROGRAM:
      StreamEnded();
      break;
    case CMD_READ_CRC: {
      const auto deviceCrc = static_cast<uint16_t>(b0 | (b1 << 8));
      if (checkOnly_) {
        const bool holds = deviceCrc == engine_.GetImageCrc();
        if (holds) unfinished_ = false;
        view_.AppendLog(
            texts::HoldsFirmware(holds, firmwareName_, deviceCrc, engine_.GetImageCrc()));
        Report(holds ? Outcome::Verified : Outcome::VerificationFailed);
        break;
      }
      if (deviceCrc == engine_.GetImageCrc()) {
        view_.AppendLog(texts::kVerified);
        unfinished_ = false;
        if (upgrading_ != 0) {
          engine_.BuildCommand(CMD_RUN_APP, retry_.startApplication);
          view_.AppendLog(texts::kRebooting);
          step_ = Step::Starting;
          OnConnect();
        }
      } else {
        view_.AppendLog(texts::kVerifyFailed);
        view_.AppendLog(texts::kTryAgain);
        engine_.BuildCommand(CMD_ERASE, retry_.eraseAfterFailure);
        unfinished_ = true;
        if (upgrading_ != 0) verifyFailed_ = true;
        upgrading_ = 0;
      }
      RestoreButtonStates();
      break;
    }
    default:
      break;
  }
  if (connected_ == 0) view_.EnableControl(Control::Upgrade, false);
}

void CUpgradeWorkflow::StreamEnded() {
  view_.AppendLog(texts::kProgrammed);
  RestoreButtonStates();
  if (upgrading_ != 0) {
    engine_.BuildCommand(CMD_READ_CRC, retry_.crcRequest);
    step_ = Step::Verifying;
  }
}

void CUpgradeWorkflow::OnVerify() {
  // Refused unless idle, so a check cannot disturb an upgrade or the erase after a mismatch, when
  // the step is still Verifying.
  if (!listening_ || connected_ == 0 || step_ != Step::Idle) return;
  checkOnly_ = true;
  step_ = Step::Verifying;
  engine_.BuildCommand(CMD_READ_CRC, retry_.crcRequest);
}

void CUpgradeWorkflow::OnStreamEnded() {
  // Leaving Programming makes a second call, or a late end-of-stream answer, do nothing.
  if (!listening_ || step_ != Step::Programming) return;
  StreamEnded();
  if (connected_ == 0) view_.EnableControl(Control::Upgrade, false);
}

void CUpgradeWorkflow::OnStreamGivenUp(bool deviceAnswers) {
  if (!listening_ || step_ != Step::Programming) return;
  if (!deviceAnswers) {
    NoReply(CMD_PROGRAM);
    return;
  }
  RestoreButtonStates();
  if (upgrading_ != 0) {
    engine_.BuildCommand(CMD_READ_CRC, retry_.crcRequest);
    step_ = Step::Verifying;
  }
  if (connected_ == 0) view_.EnableControl(Control::Upgrade, false);
}

void CUpgradeWorkflow::OnLoaderNoReply(uint8_t code) {
  NoReply(code);
}

void CUpgradeWorkflow::NoReply(uint8_t code) {
  if (!listening_) return;
  // Read before upgrading_ is cleared, which in turn must precede the restore, or Upgrade would
  // stay off after the failure.
  const bool midUpgrade = upgrading_ != 0 && code != CMD_GET_VERSION;
  upgrading_ = 0;
  if (code >= CMD_GET_VERSION && code <= CMD_READ_CRC) {
    view_.AppendLog(texts::kNoResponse);
    if (engine_.UnreachableCause(code) != SendError::None)
      view_.AppendLog(texts::CannotReach(DottedAddress(deviceAddress_)));
    if (midUpgrade && connected_ != 0) view_.AppendLog(texts::kStaysInBootloader);
    RestoreButtonStates();
    // An unanswered erase after a mismatch still ends as VerificationFailed, since the mismatch
    // decided the attempt.
    if (verifyFailed_)
      Report(Outcome::VerificationFailed);
    else if (step_ != Step::Idle)
      Report(Outcome::NoResponse);
  }
  // The link stays open and listening_ stays set, so a version answer that arrives late still
  // connects.
  if (connected_ == 0) view_.EnableControl(Control::Upgrade, false);
}

void CUpgradeWorkflow::OnProgressTimer(int timerId) {
  if (timerId != kProgressTimerId) return;
  uint32_t position = 0;
  uint32_t maximum = 0;
  engine_.GetProgress(position, maximum);
  view_.SetProgress(position, static_cast<uint16_t>(maximum));
}

}  // namespace velmar
