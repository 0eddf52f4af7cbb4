#include "workflow/upgrade_workflow.h"

#include "workflow/device_address.h"
#include "link/socket_platform.h"

namespace velmar {

using Control = IWorkflowView::Control;

CUpgradeWorkflow::CUpgradeWorkflow(IWorkflowView& view, CLoaderEngine& engine, ILoaderSink& sink)
    : view_(view), engine_(engine), sink_(sink) {}

void CUpgradeWorkflow::ResetFlags() {
  upgrading_ = 0;
  connected_ = 0;
  listening_ = false;
}

std::string CUpgradeWorkflow::VersionLine(uint8_t major, uint8_t minor) {
  // Version bytes are unsigned: a bootloader 1.200 must not read as 1.-56.
  return "Velmar Bootloader Version: " + std::to_string(major) + "." + std::to_string(minor) +
         "\r\n ";
}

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

void CUpgradeWorkflow::OnConnect() {
  view_.ReadControls();
  if (connected_ != 0) {
    connected_ = 0;
    listening_ = false;
    upgrading_ = 0;
    engine_.StopWorker();
    if (engine_.IsLinkOpen()) engine_.CloseLink();
    view_.AppendLog("Device disconnected.");
    view_.EnableControl(Control::Upgrade, false);
    view_.EnableControl(Control::Address, true);
    view_.SetConnectLabel("Connect");
    view_.EnableControl(Control::Connect, true);
    return;
  }
  view_.ClearLog();
  if (!CanBeDeviceAddress(view_.AddressValue())) {
    view_.AppendLog(DottedAddress(view_.AddressValue()) +
                    " cannot be a Velmar's address: type the address the device answers at.");
    return;
  }
  const uint32_t address = htonl(view_.AddressValue());
  const auto port = static_cast<uint16_t>(view_.PortValue() & 0xFFFF);
  if (engine_.IsLinkOpen()) engine_.CloseLink();
  engine_.OpenLink(port, address);
  if (!engine_.IsLinkOpen()) return;  // the link has told the user why
  engine_.StopWorker();
  listening_ = true;
  engine_.StartWorker(&sink_);
  engine_.BuildCommand(CMD_GET_VERSION, 30, 200);
  view_.StartProgressTimer(kProgressTimerId, kProgressPeriodMs);
  view_.AppendLog("Waiting for Velmar to run in bootloader mode");
  SaveButtonStates();
  view_.EnableControl(Control::Upgrade, false);
}

void CUpgradeWorkflow::OnUpgrade() {
  SaveButtonStates();
  view_.EnableControl(Control::Upgrade, false);
  engine_.LoadImageReader();
  upgrading_ = 1;
  view_.AppendLog(std::string("Programming Velmar with v") + kFirmwareVersion + ":");
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
}

void CUpgradeWorkflow::OnLoaderReply(uint8_t code, const std::vector<uint8_t>& replyCopy) {
  // After a disconnect, answers still on their way (queued, late or duplicated) are old news:
  // acting on them would reconnect or stage commands the user never asked for.
  if (!listening_) return;
  // A reply copy holds at least the two CRC bytes; read defensively all the same.
  const uint8_t b0 = replyCopy.size() > 0 ? replyCopy[0] : 0;
  const uint8_t b1 = replyCopy.size() > 1 ? replyCopy[1] : 0;
  switch (code) {
    case CMD_GET_VERSION:
      if (connected_ == 0) {
        view_.ClearLog();
        view_.AppendLog("Connected to Velmar");
        view_.EnableControl(Control::Address, false);
      }
      view_.AppendLog(VersionLine(b0, b1));
      view_.EnableControl(Control::Upgrade, upgrading_ == 0);
      connected_ = 1;
      view_.SetConnectLabel("Disconnect");
      break;
    case CMD_ERASE:
      view_.AppendLog("  Firmware Erased");
      if (upgrading_ != 0) {
        engine_.BuildCommand(CMD_PROGRAM, 3, 500);
        view_.AppendLog("  Re-Programing Unit");
      }
      RestoreButtonStates();
      break;
    case CMD_PROGRAM:
      view_.AppendLog("  Programming completed");
      RestoreButtonStates();
      if (upgrading_ != 0) engine_.BuildCommand(CMD_READ_CRC, 3, 5000);
      break;
    case CMD_READ_CRC: {
      const auto deviceCrc = static_cast<uint16_t>(b0 | (b1 << 8));
      if (deviceCrc == engine_.GetImageCrc()) {
        view_.AppendLog("  Verification successfull");
        if (upgrading_ != 0) {
          engine_.BuildCommand(CMD_RUN_APP, 3, 5000);
          view_.AppendLog("  Unit Rebooting...");
          OnConnect();
        }
      } else {
        view_.AppendLog("  Verification failed!");
        view_.AppendLog("    Please try again.");
        engine_.BuildCommand(CMD_ERASE, 3, 2000);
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

void CUpgradeWorkflow::OnLoaderNoReply(uint8_t code) {
  if (!listening_) return;
  const bool midUpgrade = upgrading_ != 0 && code != CMD_GET_VERSION;
  upgrading_ = 0;
  if (code >= CMD_GET_VERSION && code <= CMD_READ_CRC) {
    view_.AppendLog("No Response from the device. Operation failed");
    if (midUpgrade && connected_ != 0)
      view_.AppendLog("  The Velmar stays in bootloader mode: press Upgrade to try again.");
    RestoreButtonStates();
  }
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
