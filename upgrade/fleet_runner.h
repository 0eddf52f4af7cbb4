#pragma once
// Several devices upgraded at once: each gets its own engine, link and CUpgradeRunner, on a
// thread of its own, and at most `jobs` run at a time. One device's silence or failure only
// ends its own run.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/shared_worker.h"
#include "image/record_table.h"
#include "upgrade/fleet_targets.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {

// 32 devices stream at full speed side by side on a 2-core PC; each running device holds a
// socket and two threads, so more at once would only share the same CPU thinner.
inline constexpr int kDefaultJobs = 32;
inline constexpr int kMaxJobs = 256;
// Devices whose engines' passes one shared worker thread runs.
inline constexpr size_t kDevicesPerWorker = 16;

struct FleetOptions {
  RunOptions run;            // the same for every device
  int jobs = kDefaultJobs;   // devices running at once
  bool skipCurrent = false;  // ask each device's CRC first; leave the ones holding the image
  // The first `canary` devices run first; the rest start only if each of them succeeded
  // (verified, or current). 0: no canary.
  size_t canary = 0;
  // Once this many devices have failed, no further device is started; 0: no bound.
  size_t maxFailures = 0;
  // Every check of an upgrade and nothing erased: each device's answer, bootloader version and
  // CRC, then "current" or "would-upgrade" instead of the upgrade.
  bool dryRun = false;
  // A device that answers no version request (a unit already running its application, or
  // off) is noted, not counted as a failed canary or toward maxFailures: nothing was sent to
  // it beyond the request, and a site that expects such units must not stop at the first.
  bool unansweredOk = false;
};

// Why a fleet's rollout stopped before its end; None when it ran to its end.
enum class RolloutStop : uint8_t {
  None,
  Canary,       // a device of the canary failed
  MaxFailures,  // --max-failures devices had failed
  Interrupted,  // Ctrl-C (or another signal) cut it short
};

// "canary", "max-failures", "interrupted"; nullptr for None.
const char* RolloutStopName(RolloutStop stop);

struct DeviceResult {
  DeviceTarget target;
  UpgradeReport report;       // of the upgrade, or of the CRC check when it ended the run
  bool current = false;       // --skip-current: it already held the image, nothing was changed
  bool wouldUpgrade = false;  // a dry run: it answered with another CRC; nothing was changed
  // false: never started ("not-started"), by a failed canary, --max-failures or Ctrl-C before
  // its turn came; nothing was sent to it.
  bool ran = false;
  double seconds = 0;     // its own run, the check included
  double endSeconds = 0;  // from the start of the fleet to its end
  int exitCode = 0;       // what a run of this device alone would have exited with
};

// The device answered no version request over a working link: no bootloader is listening.
bool NotInBootloader(const DeviceResult& result);

// What the fleet tells while it runs. Called from the devices' threads at the same time.
class IFleetView {
 public:
  virtual ~IFleetView() = default;
  virtual void DeviceStarted(size_t index) = 0;
  virtual void DeviceLog(size_t index, std::string_view line) = 0;
  virtual void DeviceProgress(size_t index, Step step, uint32_t position, uint32_t maximum) = 0;
  // The link could not set up its socket (out of descriptors, say).
  virtual void DeviceError(size_t index, std::string_view text) = 0;
  virtual void DeviceEnded(size_t index, const DeviceResult& result) = 0;
};

// 0 when every started device verified (or already held the image); otherwise the worst exit
// code a started device got alone (2 over 1; an interruption's 130). Devices never started
// count for nothing. A signal N makes it 128 + N.
int FleetExitCode(const std::vector<DeviceResult>& results, int signal);

// One device's run as `options` asks it (its CRC first with skipCurrent or dryRun, then the
// upgrade unless that ended it), over `engine`; for a fleet's device as for a single run.
DeviceResult RunOnDevice(CLoaderEngine& engine, IRunnerOutput& output, const FleetOptions& options,
                         const LoopTime& time, DeviceTarget target,
                         const std::atomic<bool>& interrupt);

// The way to each device and the time each run keeps; a test gives scripted devices and
// clocks of its own.
struct FleetLinks {
  // The way to device `index`; empty: a UDP link of its own.
  std::function<std::unique_ptr<ITransport>(size_t index, ILinkReporter& reporter)> transport;
  // The time device `index`'s engine and runner keep; empty: the fleet's.
  std::function<LoopTime(size_t index)> deviceTime;
  LoopTime time;  // the fleet's own: when each device ended
};

class CFleetRunner {
 public:
  CFleetRunner(RecordTable table, std::vector<DeviceTarget> targets, FleetOptions options,
               IFleetView& view, FleetLinks links = {});
  // Runs every device to its outcome; `interrupt` stops the running ones and starts no more.
  std::vector<DeviceResult> Run(const std::atomic<bool>& interrupt);
  // After Run: why the rollout stopped before its end (devices left unstarted, or Ctrl-C).
  RolloutStop Stopped() const { return stopped_; }

 private:
  DeviceResult RunDevice(size_t index, const std::atomic<bool>& interrupt);
  // Runs devices [first, last), at most `jobs` at a time, while no rule stops new starts.
  void RunPhase(size_t first, size_t last, std::vector<DeviceResult>& results,
                const std::atomic<bool>& interrupt, uint64_t startMs);
  // The next device of the phase to start, or nothing when the phase is over or starts stopped.
  std::optional<size_t> NextDevice(size_t last, const std::atomic<bool>& interrupt);
  void Stop(RolloutStop reason);
  // Counts against the canary and --max-failures.
  bool Failed(const DeviceResult& result) const;

  RecordTable table_;
  // Over real links, the engines' passes run on these, device i's on the (i % size)-th.
  std::vector<std::unique_ptr<CSharedWorker>> workers_;
  std::vector<DeviceTarget> targets_;
  FleetOptions options_;
  IFleetView& view_;
  FleetLinks links_;
  // Taking the next device and counting a failure happen under one lock, so no device starts
  // once the failure that reached --max-failures is counted.
  std::mutex startLock_;
  size_t next_ = 0;
  size_t failures_ = 0;
  RolloutStop stopped_ = RolloutStop::None;
};

}  // namespace velmar
