#include "tools/upgrade/fleet_runner.h"

#include <algorithm>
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

int FleetExitCode(const std::vector<DeviceResult>& results, int signal) {
  if (signal != 0) return kExitSignalBase + signal;
  int code = kExitDone;
  for (const DeviceResult& r : results) code = std::max(code, r.exitCode);
  return code;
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
  DeviceResult result;
  result.target = targets_[index];
  result.ran = true;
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
  CLoaderEngine engine(table_, output, clock, *transport);
  engine.SetWorkerHost(host.get());
  bool upgrade = true;
  if (options_.skipCurrent) {
    RunOptions check = options_.run;
    check.mode = RunMode::Verify;
    CUpgradeRunner runner(engine, output, check, time);
    result.report = runner.Run(result.target.address, result.target.port, interrupt);
    result.current = result.report.outcome == Outcome::Verified;
    // Only a device that answered with another CRC is upgraded; silence ends its run here.
    upgrade = result.report.outcome == Outcome::VerificationFailed;
  }
  if (upgrade) {
    CUpgradeRunner runner(engine, output, options_.run, time);
    result.report = runner.Run(result.target.address, result.target.port, interrupt);
  }
  result.exitCode = result.current ? kExitDone : ExitCode(result.report.outcome);
  result.seconds = (clock.NowMs() - start) / 1000.0;
  return result;
}

std::vector<DeviceResult> CFleetRunner::Run(const std::atomic<bool>& interrupt) {
  IClock& clock = *links_.time.clock;
  const uint64_t start = clock.NowMs();
  // The range (and the checkpoints' layout) is the same for every device: laid out once here
  // instead of twice in every engine, it costs the fleet what it costs one device.
  if (!options_.run.shared) options_.run.shared = std::make_shared<CSharedLayout>(table_);
  std::vector<DeviceResult> results(targets_.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < targets_.size() && !interrupt; i = next++) {
      view_.DeviceStarted(i);
      results[i] = RunDevice(i, interrupt);
      results[i].endSeconds = (clock.NowMs() - start) / 1000.0;
      view_.DeviceEnded(i, results[i]);
    }
  };
  const size_t threads = std::min<size_t>(std::max(options_.jobs, 1), targets_.size());
  // A worker thread per engine would wake once a millisecond for each device; shared, one wakes
  // for all the devices whose pauses end together. Only over real links in real time: a test's
  // transports and clocks step their engines' passes themselves.
  if (!links_.transport && !links_.deviceTime && links_.time.clock == &SystemClock()) {
    workers_.clear();
    for (size_t w = 0; w < (threads + kDevicesPerWorker - 1) / kDevicesPerWorker; ++w)
      workers_.push_back(std::make_unique<CSharedWorker>());
  }
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  workers_.clear();
  // Devices whose turn never came were left alone: interrupted before anything was sent.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].ran) continue;
    results[i].target = targets_[i];
    results[i].report.mode = options_.run.mode;
    results[i].report.outcome = Outcome::Interrupted;
    results[i].report.failedAt = Step::Idle;
    results[i].exitCode = ExitCode(Outcome::Interrupted);
    results[i].endSeconds = (clock.NowMs() - start) / 1000.0;
    view_.DeviceEnded(i, results[i]);
  }
  return results;
}

}  // namespace velmar
