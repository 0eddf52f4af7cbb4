#pragma once
// velmar-upgrade's view of a fleet. Log lines carry their device's address ("127.0.0.5: Connected
// to Velmar"); on a terminal one line per running device is redrawn in place (a summary line
// alone when they do not fit); in a pipe everything is plain lines. At the end a table, or with
// --json one document a line per device and a summary line.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/upgrade/json_report.h"
#include "tools/upgrade/report_file.h"
#include "tools/upgrade/run_log.h"
#include "upgrade/fleet_runner.h"

namespace velmar {

struct FleetConsoleOptions {
  bool json = false;         // stdout: JSON lines; the log goes to stderr
  bool interactive = false;  // stderr is a terminal: redraw in place
  bool showProgress = true;  // not --quiet
  ImageFigures image;        // for the JSON documents
  Tries programFrame = kDefaultRetryPolicy.programFrame;
  std::optional<ResendTiming> adaptive;  // the resends' timer, unless they were fixed
  bool dryRun = false;
  // How a person starts this program again, and the arguments of this run a rerun keeps: the
  // end names the command that recovers the devices left erased.
  std::string program = "velmar-upgrade";
  std::vector<std::string> kept;
  // The run keeps a --report record in which a canary or --max-failures may stop its rollout:
  // a device's log line, written before the run knows, names the command that recovers the
  // device after it either way (--restart-rollout).
  bool rolloutMayStop = false;
  // --log's file: the end's table and last words go there too.
  CRunLog* log = nullptr;
};

// How the rollout was set up, and why it stopped if it did.
struct RolloutSummary {
  size_t canary = 0;
  size_t maxFailures = 0;
  RolloutStop stopped = RolloutStop::None;
  bool unansweredOk = false;  // devices not in bootloader mode counted as no failure
  size_t jobs = 1;
  std::string recordError;  // why a row of --report's record could not be written
  // The --report record now says this rollout stopped: a rerun goes on with --restart-rollout.
  bool stopRecorded = false;
};

// "velmar-upgrade: rollout stopped: the canary failed (1 of its 2); 6 Velmars not started,
// nothing sent to them", or nothing when every device was started; and, when more than
// --max-failures devices failed, that the ones already running ended their runs.
std::string RolloutStopLine(const std::vector<DeviceResult>& results,
                            const RolloutSummary& rollout);

// The final table: address, outcome (with the step it failed at), bootloader, seconds.
std::string FleetTable(const std::vector<DeviceResult>& results);

// The last JSON line: the devices, their count per outcome, the fleet's seconds, the exit code,
// the rollout's canary and failure bound (null when not given) and why it stopped (null: it
// did not).
nlohmann::ordered_json FleetSummaryJson(const std::vector<DeviceResult>& results, double seconds,
                                        int exitCode, const RolloutSummary& rollout = {});

class CFleetConsole final : public IFleetView {
 public:
  CFleetConsole(const std::vector<DeviceTarget>& targets, FleetConsoleOptions options);
  void DeviceStarted(size_t index) override;
  void DeviceLog(size_t index, std::string_view line) override;
  void DeviceProgress(size_t index, Step step, uint32_t position, uint32_t maximum) override;
  void DeviceError(size_t index, std::string_view text) override;
  void DeviceEnded(size_t index, const DeviceResult& result) override;
  // Clears the live lines and writes the table (stdout; stderr with --json) and the summary.
  void Finish(const std::vector<DeviceResult>& results, double seconds, int exitCode,
              const RolloutSummary& rollout = {});

 private:
  struct Stream {
    std::FILE* file;
    bool open = true;
  };
  struct Device {
    enum class State { Waiting, Running, Ended } state = State::Waiting;
    Step step = Step::Idle;
    uint32_t position = 0, maximum = 0, firstPosition = 0;
    std::chrono::steady_clock::time_point streamStart{};
    bool streaming = false;
    int lastTenth = -1;
    std::string outcome;
  };
  using Clock = std::chrono::steady_clock;

  static void Write(Stream& stream, const std::string& text);
  // With the lock held: take the live lines off the screen, or put them back.
  void ClearLocked();
  void DrawLocked();
  std::string DeviceLine(size_t index, int columns) const;
  std::string RecoverCommand(const std::vector<DeviceTarget>& targets, bool restartRollout) const;
  // A last word: on stderr within 80 columns, in --log's file as it is.
  void SayLocked(const std::string& text);
  std::string SummaryLine() const;

  FleetConsoleOptions options_;
  std::vector<std::string> labels_;
  std::vector<DeviceTarget> targets_;
  size_t labelWidth_ = 0;
  std::vector<Device> devices_;
  std::mutex lock_;
  Stream stdout_{stdout};
  Stream log_;
  Stream progress_{stderr};
  int drawnLines_ = 0;
  Clock::time_point lastDraw_{};
};

// "velmar-upgrade: 5 Velmars in 3.2 s: 1 no-response, 4 verified", the person's last line.
std::string FleetSummaryLine(const std::vector<DeviceResult>& results, double seconds);

}  // namespace velmar
