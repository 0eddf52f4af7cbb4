#pragma once
// The upgrade workflow: turns Connect and Upgrade presses and the engine's notifications into
// commands, log lines, button states and progress. No GUI code: the window and the
// command-line tool drive the same controller through IWorkflowView.
#include <cstdint>
#include <string>
#include <vector>

#include "workflow/workflow_view.h"
#include "engine/loader_engine.h"

namespace velmar {

inline constexpr char kFirmwareVersion[] = "2.0.1";
inline constexpr char kReleaseDate[] = "Apr 23, 2018";

class CUpgradeWorkflow {
 public:
  static constexpr int kProgressTimerId = 2;
  static constexpr int kProgressPeriodMs = 300;
  static constexpr uint32_t kConnectEnabledBit = 0x20;
  static constexpr uint32_t kUpgradeEnabledBit = 0x40;

  // sink is where the engine's worker posts; it must lead back to OnLoaderReply/NoReply.
  CUpgradeWorkflow(IWorkflowView& view, CLoaderEngine& engine, ILoaderSink& sink);

  // Start-up state: not connected, not upgrading.
  void ResetFlags();

  void OnConnect();
  void OnUpgrade();
  void OnLoaderReply(uint8_t code, const std::vector<uint8_t>& replyCopy);
  void OnLoaderNoReply(uint8_t code);
  void OnProgressTimer(int timerId);

  bool Connected() const { return connected_ != 0; }
  bool Upgrading() const { return upgrading_ != 0; }

  // The version line as the log shows it, before AppendLog's own line break.
  static std::string VersionLine(uint8_t major, uint8_t minor);

 private:
  void SaveButtonStates();
  void RestoreButtonStates();

  IWorkflowView& view_;
  CLoaderEngine& engine_;
  ILoaderSink& sink_;
  uint8_t upgrading_ = 0;
  uint8_t connected_ = 0;
  bool listening_ = false;  // from a Connect that opened the link until the next disconnect
  uint32_t savedButtons_ = 0;
};

}  // namespace velmar
