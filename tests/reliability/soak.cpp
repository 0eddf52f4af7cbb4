/*
 * Runs seeded upgrades against a simulated device on loopback and decides whether each ended as
 * its faults allow. A seed fixes the fault mix; RunOne performs the upgrade, after a deliberately
 * cut-off first attempt in the resume flow, and then collects the device's counters and flash
 * differences. Judge needs all of those filled in, and answers with an empty string for an
 * acceptable run or a complaint otherwise. Finished runs gather in one list, from which the
 * counts, times and final table are computed afresh on each call.
 */
#include "tests/reliability/soak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "link/udp_link.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/release_judge.h"
#include "tools/sim/bootloader_sim.h"

namespace velmar {
namespace {

class CountingReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view, std::string_view) override { ++errors; }
  int errors = 0;
};

// Gives the key FailedByReason groups by; a missing response is split further by the step it
// happened in.
std::string ReasonOf(const SoakRun& run) {
  switch (run.report.outcome) {
    case Outcome::Verified:
      return "verified";
    case Outcome::VerificationFailed:
      return "verification failed";
    case Outcome::NoResponse:
      return std::string("no response while ") + StepName(run.report.failedAt);
    case Outcome::Interrupted:
      return "interrupted";
  }
  return "unknown";
}

}  // namespace

// All faults come from one generator, so the order of draws is part of what a seed means: a draw
// inserted or moved changes the faults after it, and old seeds no longer reproduce their runs.
sim::SimOptions CSoak::FaultsFor(uint64_t seed) {
  std::mt19937_64 random(seed);
  auto uniform = [&](double high) {
    return std::uniform_real_distribution<double>(0, high)(random);
  };
  auto chance = [&](double p) { return uniform(1.0) < p; };
  sim::SimOptions o;
  o.seed = seed;
  o.lossIn = uniform(0.002);
  o.lossOut = uniform(0.002);
  // Takes one draw when the chance fails and two when it succeeds, so later values depend on this
  // result as well.
  o.duplicate = chance(0.3) ? uniform(0.002) : 0;
  o.corrupt = uniform(0.002);
  o.latencyMs = static_cast<uint32_t>(random() % 2);
  o.jitterMs = static_cast<uint32_t>(random() % 3);
  o.split = uniform(0.05);
  o.otherPort = chance(0.3);
  // For about 8 seeds in 100 the limit is 0 to 2399 frames; for the others the option keeps its
  // default.
  if (chance(0.08)) o.stopAfterFrames = static_cast<int64_t>(random() % 2400);
  o.wrongCrc = chance(0.08);
  // Drawn last, so the faults above stay what each seed gave them before.
  o.otherCode = chance(0.3) ? uniform(0.0005) : 0;
  return o;
}

SoakRun CSoak::RunOne(uint64_t seed, Tries programFrame, SoakFlow flow) {
  SoakRun run;
  run.seed = seed;
  run.flow = flow;
  run.faults = FaultsFor(seed);
  // Address and port go into a copy, so run.faults keeps just what the seed gave. Port 0 lets the
  // system choose a free one.
  sim::SimOptions options = run.faults;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  sim::CBootloaderSim device(options);
  if (!device.Start()) {
    run.wrong = "the simulator did not start";
    return run;
  }
  CountingReporter reporter;
  QuietOutput output;
  RunOptions settings;
  settings.retry.programFrame = programFrame;
  // The interval is 16, 32, 64 or 128 depending on the seed: seed 6 gives 16 << 2, which is 64.
  if (flow == SoakFlow::Checkpoint) settings.checkpointEvery = 16 << (seed % 4);
  if (flow == SoakFlow::Resume) {
    // Cut off at a frame drawn from the seed, as Ctrl-C would; the device keeps its flash.
    CUdpLink firstLink(reporter);
    CLoaderEngine first(ReleaseTable(), SystemClock(), firstLink);
    CUpgradeRunner cut(first, output, settings);
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    // A fresh generator leaves the draws of FaultsFor alone. The cut falls at a position from 0 to
    // 25999.
    const uint32_t atRecord = static_cast<uint32_t>(std::mt19937_64(seed)() % 26000);
    std::thread watcher([&] {
      while (!ended && !stop) {
        uint32_t position = 0;
        uint32_t maximum = 0;
        first.GetProgress(position, maximum);
        // Position counts only while programming, so another command's progress cannot trigger the
        // cut. Polling every 2 ms means the run may get somewhat past atRecord.
        if (first.State().currentCommand == CMD_PROGRAM && position >= atRecord) stop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    cut.Run(0x7F000001, device.Port(), stop);
    // Releases the watcher when the run ended before reaching atRecord. It must be joined before
    // this block ends, since it uses the engine and flags by reference.
    ended = true;
    watcher.join();
    // Set only now, so the cut-off run starts from the beginning and just the second one resumes.
    settings.resume = true;
  }
  CUdpLink link(reporter);
  CLoaderEngine engine(ReleaseTable(), SystemClock(), link);
  CUpgradeRunner runner(engine, output, settings);
  std::atomic<bool> interrupt{false};
  // Timing starts here, so the cut-off attempt counts neither towards the reported seconds nor
  // towards the hang limit.
  const auto t0 = std::chrono::steady_clock::now();
  run.report = runner.Run(0x7F000001, device.Port(), interrupt);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The run-app frame leaves as the worker stops; give it time to land before looking.
  if (run.report.outcome == Outcome::Verified) device.WaitForAppStarted(std::chrono::seconds(2));
  device.Stop();
  run.stats = device.Stats();
  run.releaseDiff = test::FlashDiff(test::FlashOf(device));
  // A socket error in either attempt outranks the verdict of Judge, which is then not asked.
  if (reporter.errors != 0) run.wrong = "the link reported a socket error";
  if (run.wrong.empty()) run.wrong = Judge(run);
  return run;
}

std::string CSoak::Judge(const SoakRun& run) {
  const bool started = run.stats.runAppCount > 0;
  // Checked before the outcome, so a run over the limit is a hang even if it verified.
  if (run.seconds > kHangSeconds) return "hang";
  switch (run.report.outcome) {
    case Outcome::Verified:
      if (!run.releaseDiff.empty()) {
        return "verified, but the device does not hold the whole release: " + run.releaseDiff;
      }
      // The start goes out once and the device never answers it (it leaves its bootloader),
      // so a start lost on the way is invisible to the host: counted apart, not wrong.
      if (run.stats.runAppCount == 0 && run.stats.faults.lostStarts > 0) return "";
      // Reached with no start only if none was recorded as lost; two or more starts are wrong as
      // well.
      if (run.stats.runAppCount != 1) {
        return "verified, but the application started " + std::to_string(run.stats.runAppCount) +
               " times";
      }
      // Verifying against a false CRC answer would mean the host did not act on the comparison.
      if (run.faults.wrongCrc) return "verified against a device that answers a wrong CRC";
      return "";
    case Outcome::VerificationFailed:
      if (started) return "the application started after a CRC mismatch";
      // A mismatch needs a cause: a wrong answer on purpose, a stream that ran ahead of the
      // device on a duplicated reply and so left the flash unlike the image, or another
      // reply that came back carrying the CRC answer's code. A frame that reached the device
      // twice (resent before its answer came back, as on a loaded host) may be answered twice
      // too, which runs the stream ahead the same way.
      if (!run.faults.wrongCrc && run.stats.faults.duplicated == 0 &&
          run.stats.faults.otherCodeCrc == 0 && run.stats.duplicatesSeen == 0) {
        return "verification failed with no wrong CRC, duplicated reply, frame taken twice or "
               "stray CRC answer";
      }
      return "";
    case Outcome::NoResponse:
      // Any one fault is excuse enough: a single lost reply makes the sum 1 and the run
      // acceptable.
      if (started) return "the application started after a command went unanswered";
      // A frame answered only with other codes is unanswered too.
      if (run.stats.faults.silenced == 0 && run.stats.faults.lostIn + run.stats.faults.lostOut +
                                                    run.stats.faults.corrupted +
                                                    run.stats.faults.otherCode ==
                                                0) {
        return "no response although every frame was answered";
      }
      return "";
    // RunOne never sets its interrupt flag. A caller that does must report seconds above
    // kHangSeconds, as the fleet soak does, to get "hang" instead.
    case Outcome::Interrupted:
      return "interrupted without a request";
  }
  return "unknown outcome";
}

void CSoak::Add(SoakRun run) {
  runs_.push_back(std::move(run));
}

int CSoak::Verified() const {
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(), [](const SoakRun& r) {
    return r.report.outcome == Outcome::Verified;
  }));
}

int CSoak::Flow(SoakFlow flow) const {
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(),
                                        [flow](const SoakRun& r) { return r.flow == flow; }));
}

int CSoak::StartsLost() const {
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(), [](const SoakRun& r) {
    return r.report.outcome == Outcome::Verified && r.stats.runAppCount == 0;
  }));
}

// Leaves hangs out so the two counts do not overlap; the text must match what Judge returns.
int CSoak::Wrong() const {
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(), [](const SoakRun& r) {
    return !r.wrong.empty() && r.wrong != "hang";
  }));
}

// Goes by time rather than verdict, so a slow run with a socket error is counted here and in
// Wrong.
int CSoak::Hangs() const {
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(),
                                        [](const SoakRun& r) { return r.seconds > kHangSeconds; }));
}

std::map<std::string, int> CSoak::FailedByReason() const {
  std::map<std::string, int> reasons;
  for (const SoakRun& r : runs_) {
    if (r.report.outcome != Outcome::Verified) ++reasons[ReasonOf(r)];
  }
  return reasons;
}

// With an even number of runs this is the upper of the two middle times: 1, 2, 3 and 4 s give
// index 2, so 3 s.
double CSoak::MedianSeconds() const {
  if (runs_.empty()) return 0;
  std::vector<double> times;
  for (const SoakRun& r : runs_) times.push_back(r.seconds);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double CSoak::WorstSeconds() const {
  double worst = 0;
  for (const SoakRun& r : runs_) worst = std::max(worst, r.seconds);
  return worst;
}

std::string CSoak::Table() const {
  std::string out;
  char line[160];
  auto row = [&](const std::string& name, const std::string& value) {
    std::snprintf(line, sizeof line, "| %-40s | %10s |\n", name.c_str(), value.c_str());
    out += line;
  };
  row("what", "count");
  out += "|------------------------------------------|-----------:|\n";
  row("runs", std::to_string(runs_.size()));
  row("  with checkpoints", std::to_string(Flow(SoakFlow::Checkpoint)));
  row("  cut off, then resumed", std::to_string(Flow(SoakFlow::Resume)));
  row("verified", std::to_string(Verified()));
  row("  of which the start was lost on the way", std::to_string(StartsLost()));
  for (const auto& [reason, count] : FailedByReason())
    row("failed: " + reason, std::to_string(count));
  row("wrong outcomes", std::to_string(Wrong()));
  // The label is fixed text while the count uses kHangSeconds, so change them together.
  row("hangs (over 120 s)", std::to_string(Hangs()));
  std::snprintf(line, sizeof line, "%.2f s", MedianSeconds());
  // row writes into the same buffer, which works because line is first copied into the temporary
  // string passed as value.
  row("median time", line);
  std::snprintf(line, sizeof line, "%.2f s", WorstSeconds());
  row("worst time", line);
  // Lists hangs too, with the seed needed to repeat the run.
  for (const SoakRun& r : runs_) {
    if (!r.wrong.empty()) out += "WRONG seed " + std::to_string(r.seed) + ": " + r.wrong + "\n";
  }
  return out;
}

}  // namespace velmar
