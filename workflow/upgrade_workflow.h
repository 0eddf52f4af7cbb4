#pragma once
// The upgrade workflow: turns Connect and Upgrade presses and the engine's notifications into
// commands, log lines, button states and progress, and tells its view how each attempt ended.
// No GUI code: both windows and the command-line tool drive the same controller through
// IWorkflowView.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/loader_engine.h"
#include "workflow/upgrade_result.h"
#include "workflow/workflow_view.h"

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

  // The window keeps the default; the command line may give the stream more tries.
  void SetRetryPolicy(const RetryPolicy& retry) { retry_ = retry; }
  // How the Upgrade log line names the firmware; the command line names a release file so.
  void SetFirmwareName(std::string name) { firmwareName_ = std::move(name); }

  // Start-up state: not connected, not upgrading, nothing under way.
  void ResetFlags();
  // A window's start-up, after it has put its own fields to their defaults: the flags reset,
  // Connect on, Upgrade off, and the log holding the greeting alone.
  void OnStartup();

  void OnConnect();
  void OnUpgrade();
  // An upgrade without the erase, for a device that already holds the image's first frames
  // (the command line's --resume): the caller starts the stream where the device stopped.
  void OnResumeUpgrade();
  void OnLoaderReply(uint8_t code, const std::vector<uint8_t>& replyCopy);
  void OnLoaderNoReply(uint8_t code);

  // Entry points for a driver that owns more of the run than a window does (the command line).
  // Asks a connected device for its CRC of the image and reports whether it holds the image:
  // nothing is erased or started, whatever the answer.
  void OnVerify();
  // The stream's owner ended it (its checkpoints paused the engine's own end): the workflow
  // goes on as after the last frame's answer.
  void OnStreamEnded();
  // The stream's owner gave it up. After a frame stayed unanswered the upgrade ends as when
  // the frame's tries run out; with a device that still answers, the stream is not said to be
  // completed and the device is asked for its CRC as after the stream's end, so a true
  // mismatch erases it as the window would.
  void OnStreamGivenUp(bool deviceAnswers = false);
  void OnProgressTimer(int timerId);
  // Ends whatever runs, as Disconnect does, also while the device has not answered yet.
  void Stop();

  bool Connected() const { return connected_ != 0; }
  bool Upgrading() const { return upgrading_ != 0; }
  Step CurrentStep() const { return step_; }
  // The bootloader's version from its last answer; -1 before any.
  int VersionMajor() const { return versionMajor_; }
  int VersionMinor() const { return versionMinor_; }

 private:
  // byUser: the window's Disconnect, which says what an unfinished upgrade left behind; a
  // driver that stops the run tells its user in its own words.
  void Disconnect(bool byUser);
  void StreamEnded();
  void NoReply(uint8_t code);
  void SaveButtonStates();
  void RestoreButtonStates();
  // Tells the view how the attempt ended, once: the step goes back to idle.
  void Report(Outcome outcome);

  IWorkflowView& view_;
  CLoaderEngine& engine_;
  ILoaderSink& sink_;
  uint8_t upgrading_ = 0;
  uint8_t connected_ = 0;
  bool listening_ = false;     // from a Connect that opened the link until the next disconnect
  bool verifyFailed_ = false;  // a CRC mismatch whose follow-up erase has not ended yet
  bool checkOnly_ = false;     // the CRC request asks only whether the device holds the image
  bool unfinished_ = false;    // an erase or a stream was sent and no CRC has matched since
  Step step_ = Step::Idle;
  uint32_t deviceAddress_ = 0;  // as connected to, first field in bits 31..24
  int versionMajor_ = -1;
  int versionMinor_ = -1;
  uint32_t savedButtons_ = 0;
  RetryPolicy retry_ = kDefaultRetryPolicy;
  std::string firmwareName_ = std::string("v") + kFirmwareVersion;
};

}  // namespace velmar
