// The fleet soak: rounds of DEVICES simulators on 127.0.0.10 and on, each with the seeded fault
// mix of the single-device soak (every fifth one silent as well), upgraded at once by the fleet
// runner. Each device's outcome is judged by the single-device soak's judge.
//   velmar_fleet_soak [ROUNDS] [FIRST_SEED] [DEVICES]
// Exits 1 if any device's outcome was wrong or any run hung.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/soak.h"
#include "tests/support/release_judge.h"
#include "tools/sim/bootloader_sim.h"
#include "upgrade/fleet_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tells nothing but socket errors, which no device of a soak may meet.
class QuietFleetView final : public velmar::IFleetView {
 public:
  void DeviceStarted(size_t) override {}
  void DeviceLog(size_t, std::string_view) override {}
  void DeviceProgress(size_t, velmar::Step, uint32_t, uint32_t) override {}
  void DeviceError(size_t, std::string_view) override { ++errors; }
  void DeviceEnded(size_t, const velmar::DeviceResult&) override {}
  std::atomic<int> errors{0};
};

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5;
  const unsigned long long first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const long devices = std::clamp(argc > 3 ? std::strtol(argv[3], nullptr, 10) : 16L, 1L, 200L);

  velmar::CSoak soak;
  double worstRound = 0;
  for (long round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<velmar::sim::CBootloaderSim>> sims;
    std::vector<velmar::DeviceTarget> targets;
    std::vector<velmar::sim::SimOptions> faults;
    for (long i = 0; i < devices; ++i) {
      const unsigned long long seed = first + static_cast<unsigned long long>(round * devices + i);
      velmar::sim::SimOptions o = velmar::CSoak::FaultsFor(seed);
      o.silent = seed % 5 == 0;
      faults.push_back(o);
      o.bindAddress = "127.0.0." + std::to_string(10 + i);
      o.port = 0;
      sims.push_back(std::make_unique<velmar::sim::CBootloaderSim>(o));
      if (!sims.back()->Start()) {
        std::fprintf(stderr, "the simulator on %s did not start\n", o.bindAddress.c_str());
        return 1;
      }
      targets.push_back({0x7F00000Au + static_cast<uint32_t>(i), sims.back()->Port()});
    }
    QuietFleetView view;
    velmar::CFleetRunner fleet(velmar::ReleaseTable(), targets, {}, view);
    std::atomic<bool> interrupt{false};
    std::atomic<bool> ended{false};
    const auto t0 = Clock::now();
    // A round still going after the soak's hang time is stopped, and its devices judged hung.
    std::thread watchdog([&] {
      while (!ended &&
             Clock::now() - t0 < std::chrono::duration<double>(velmar::CSoak::kHangSeconds + 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      interrupt = !ended;
    });
    const auto results = fleet.Run(interrupt);
    ended = true;
    watchdog.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    worstRound = std::max(worstRound, seconds);
    for (long i = 0; i < devices; ++i) {
      velmar::SoakRun run;
      run.seed = faults[i].seed;
      run.faults = faults[i];
      run.report = results[i].report;
      run.seconds = results[i].report.outcome == velmar::Outcome::Interrupted
                        ? velmar::CSoak::kHangSeconds + 1
                        : results[i].seconds;
      if (run.report.outcome == velmar::Outcome::Verified)
        sims[i]->WaitForAppStarted(std::chrono::seconds(2));
      sims[i]->Stop();
      run.stats = sims[i]->Stats();
      run.releaseDiff = velmar::test::FlashDiff(velmar::test::FlashOf(*sims[i]));
      run.wrong = view.errors != 0 ? "the link reported a socket error" : velmar::CSoak::Judge(run);
      const std::string outcome =
          run.report.outcome == velmar::Outcome::Verified ? "verified"
          : run.report.outcome == velmar::Outcome::VerificationFailed
              ? "verification failed"
              : std::string("failed at ") + velmar::StepName(run.report.failedAt);
      std::fprintf(stderr, "round %ld device 127.0.0.%ld seed %llu%s: %s in %.2f s%s%s\n",
                   round + 1, 10 + i, static_cast<unsigned long long>(run.seed),
                   faults[i].silent ? " (silent)" : "", outcome.c_str(), run.seconds,
                   run.wrong.empty() ? "" : " WRONG: ", run.wrong.c_str());
      soak.Add(std::move(run));
    }
    std::fprintf(stderr, "round %ld: %ld devices in %.2f s\n", round + 1, devices, seconds);
  }
  std::fputs(soak.Table().c_str(), stdout);
  std::printf("rounds: %ld of %ld devices at once; slowest round %.2f s\n", rounds, devices,
              worstRound);
  return soak.Wrong() == 0 && soak.Hangs() == 0 ? 0 : 1;
}
