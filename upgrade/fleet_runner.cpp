#include "upgrade/fleet_runner.h"

#include <algorithm>
#include <cstddef>
#include <thread>

#include "link/udp_link.h"

namespace velmar {
namespace {

// One device's log, progress and link errors, told to the fleet's view under its index.
class DeviceOutput final : public IRunnerOutput, public ILinkReporter {
 public:
  DeviceOutput(IFleetView& view, size_t index) : view_(view), index_(index) {}
  void LogLine(std::string_view line) override { view_.DeviceLog(index_, line); }
  void Progress(Step step, uint32_t position, uint32_t maximum) override {
    view_.DeviceProgress(index_, step, position, maximum);
  }
  void ShowError(std::string_view text, std::string_view) override {
    view_.DeviceError(index_, text);
  }

 private:
  IFleetView& view_;
  size_t index_;
};

}  // namespace

const char* RolloutStopName(RolloutStop stop) {
  switch (stop) {
    case RolloutStop::None:
      return nullptr;
    case RolloutStop::Canary:
      return "canary";
    case RolloutStop::MaxFailures:
      return "max-failures";
    case RolloutStop::Interrupted:
      return "interrupted";
  }
  return nullptr;
}

bool NotInBootloader(const DeviceResult& result) {
  return result.ran && !result.current && result.report.outcome == Outcome::NoResponse &&
         result.report.failedAt == Step::Connecting && result.report.cause == SendError::None;
}

bool CFleetRunner::Failed(const DeviceResult& result) const {
  if (result.exitCode == kExitDone) return false;
  return !(options_.unansweredOk && NotInBootloader(result));
}

int FleetExitCode(const std::vector<DeviceResult>& results, int signal) {
  if (signal != 0) return kExitSignalBase + signal;
  int code = kExitDone;
  for (const DeviceResult& r : results)
    if (r.ran) code = std::max(code, r.exitCode);
  return code;
}

DeviceResult RunOnDevice(CLoaderEngine& engine, IRunnerOutput& output, const FleetOptions& options,
                         const LoopTime& time, DeviceTarget target,
                         const std::atomic<bool>& interrupt) {
  DeviceResult result;
  result.target = target;
  result.ran = true;
  bool upgrade = !options.dryRun;
  if (options.skipCurrent || options.dryRun) {
    RunOptions check = options.run;
    check.mode = RunMode::Verify;
    CUpgradeRunner runner(engine, output, check, time);
    result.report = runner.Run(target.address, target.port, interrupt);
    result.current = result.report.outcome == Outcome::Verified;
    result.wouldUpgrade = options.dryRun && result.report.outcome == Outcome::VerificationFailed;
    // Only a device that answered with another CRC is upgraded; silence ends its run here.
    upgrade = upgrade && result.report.outcome == Outcome::VerificationFailed;
  }
  if (upgrade) {
    CUpgradeRunner runner(engine, output, options.run, time);
    result.report = runner.Run(target.address, target.port, interrupt);
  }
  // A dry run's device that would be upgraded got what was asked: the check.
  result.exitCode =
      result.current || result.wouldUpgrade ? kExitDone : ExitCode(result.report.outcome);
  return result;
}

CFleetRunner::CFleetRunner(RecordTable table, std::vector<DeviceTarget> targets,
                           FleetOptions options, IFleetView& view, FleetLinks links)
    : table_(table),
      targets_(std::move(targets)),
      options_(std::move(options)),
      view_(view),
      links_(std::move(links)) {}

DeviceResult CFleetRunner::RunDevice(size_t index, const std::atomic<bool>& interrupt) {
  const LoopTime time = links_.deviceTime ? links_.deviceTime(index) : links_.time;
  IClock& clock = *time.clock;
  const uint64_t start = clock.NowMs();
  DeviceOutput output(view_, index);
  std::unique_ptr<ITransport> transport;
  std::unique_ptr<IWorkerHost> host;  // destroyed after the engine, which detaches from it
  if (links_.transport) {
    transport = links_.transport(index, output);
  } else {
    auto link = std::make_unique<CUdpLink>(output);
    if (!workers_.empty()) host = workers_[index % workers_.size()]->HostFor(*link);
    transport = std::move(link);
  }
  CLoaderEngine engine(table_, clock, *transport);
  engine.SetWorkerHost(host.get());
  DeviceResult result = RunOnDevice(engine, output, options_, time, targets_[index], interrupt);
  result.seconds = (clock.NowMs() - start) / 1000.0;
  return result;
}

void CFleetRunner::Stop(RolloutStop reason) {
  // The first reason that left a device unstarted is the rollout's.
  if (stopped_ == RolloutStop::None) stopped_ = reason;
}

std::optional<size_t> CFleetRunner::NextDevice(size_t last, const std::atomic<bool>& interrupt) {
  std::scoped_lock guard(startLock_);
  if (next_ >= last) return std::nullopt;
  if (interrupt) {
    Stop(RolloutStop::Interrupted);
    return std::nullopt;
  }
  if (options_.maxFailures > 0 && failures_ >= options_.maxFailures) {
    Stop(RolloutStop::MaxFailures);
    return std::nullopt;
  }
  return next_++;
}

void CFleetRunner::RunPhase(size_t first, size_t last, std::vector<DeviceResult>& results,
                            const std::atomic<bool>& interrupt, uint64_t startMs) {
  IClock& clock = *links_.time.clock;
  next_ = first;
  auto work = [&] {
    while (const std::optional<size_t> index = NextDevice(last, interrupt)) {
      const size_t i = *index;
      view_.DeviceStarted(i);
      results[i] = RunDevice(i, interrupt);
      results[i].endSeconds = (clock.NowMs() - startMs) / 1000.0;
      if (Failed(results[i])) {
        std::scoped_lock guard(startLock_);
        ++failures_;
      }
      view_.DeviceEnded(i, results[i]);
    }
  };
  const size_t threads = std::min<size_t>(std::max(options_.jobs, 1), last - first);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
}

std::vector<DeviceResult> CFleetRunner::Run(const std::atomic<bool>& interrupt) {
  IClock& clock = *links_.time.clock;
  const uint64_t start = clock.NowMs();
  // The range (and the checkpoints' layout) is the same for every device: laid out once here
  // instead of twice in every engine, it costs the fleet what it costs one device.
  if (!options_.run.shared) options_.run.shared = std::make_shared<CSharedLayout>(table_);
  std::vector<DeviceResult> results(targets_.size());
  // A worker thread per engine would wake once a millisecond for each device; shared, one wakes
  // for all the devices whose pauses end together. Only over real links in real time: a test's
  // transports and clocks step their engines' passes themselves.
  const size_t threads = std::min<size_t>(std::max(options_.jobs, 1), targets_.size());
  if (!links_.transport && !links_.deviceTime && links_.time.clock == &SystemClock()) {
    workers_.clear();
    for (size_t w = 0; w < (threads + kDevicesPerWorker - 1) / kDevicesPerWorker; ++w)
      workers_.push_back(std::make_unique<CSharedWorker>());
  }
  stopped_ = RolloutStop::None;
  failures_ = 0;
  const size_t canary = std::min(options_.canary, targets_.size());
  size_t first = 0;
  if (canary > 0 && canary < targets_.size()) {
    RunPhase(0, canary, results, interrupt, start);
    const bool allGood =
        std::all_of(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(canary),
                    [this](const DeviceResult& r) { return r.ran && !Failed(r); });
    // A canary cut short by Ctrl-C says nothing about the release.
    if (interrupt)
      Stop(RolloutStop::Interrupted);
    else if (!allGood)
      Stop(RolloutStop::Canary);
    first = canary;
  }
  if (stopped_ == RolloutStop::None) RunPhase(first, targets_.size(), results, interrupt, start);
  workers_.clear();
  // Ctrl-C after the last start still cut the runs short: the rollout did not run to its end.
  if (interrupt) Stop(RolloutStop::Interrupted);
  // Devices left unstarted were left alone: nothing was sent to them.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].ran) continue;
    results[i].target = targets_[i];
    results[i].report.mode = options_.run.mode;
    results[i].report.outcome = Outcome::Interrupted;
    results[i].report.failedAt = Step::Idle;
    results[i].exitCode = kExitDone;
    results[i].endSeconds = (clock.NowMs() - start) / 1000.0;
    view_.DeviceEnded(i, results[i]);
  }
  return results;
}

}  // namespace velmar
