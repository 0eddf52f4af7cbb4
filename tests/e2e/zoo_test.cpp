// Every device of velmar-sim's zoo (bootloaders that keep to the protocol's letter and no more)
// upgraded with the window's flow and with the command line's default, each judged on the
// whole release: the default verifies every device the window's flow verifies, within the
// protocol's frame bounds, and never leaves one erased.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "image/image_reader.h"
#include "image/record_table.h"
#include "link/udp_link.h"
#include "tests/support/release_judge.h"
#include "tests/support/test_support.h"
#include "tools/sim/bootloader_sim.h"
#include "tools/sim/device_zoo.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace sim {
void PrintTo(const ZooDevice& device, std::ostream* out) {
  *out << device.name;
}
}  // namespace sim
namespace {

class LogOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view line) override { log += std::string(line) + "\n"; }
  void Progress(Step, uint32_t, uint32_t) override {}
  std::string log;
};

class QuietReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override { ADD_FAILURE() << text; }
};

struct ZooRun {
  UpgradeReport report;
  sim::SimStats stats;
  std::string held;  // the judge's verdict: empty when the device holds the release
  std::string log;
  double seconds = 0;
};

// The options velmar-upgrade gives the runner: --plain, or nothing.
RunOptions FlowOptions(bool plain) {
  RunOptions options;
  if (plain) return options;
  options.checkpointEvery = kDefaultCheckpointEvery;
  options.adaptive = kAdaptiveResend;
  options.earnDepartures = true;
  return options;
}

ZooRun Upgrade(const sim::ZooDevice& zoo, bool plain) {
  const RecordTable table = ReleaseTable();
  const ImageRange range = ImageRangeOf(table);
  sim::SimOptions base;
  base.bindAddress = "127.0.0.1";
  base.port = 0;
  sim::CBootloaderSim device(sim::ApplyZooDevice(zoo, {range.start, range.length}, base));
  EXPECT_TRUE(device.Start());
  QuietReporter reporter;
  CUdpLink link(reporter);
  CLoaderEngine engine(table, SystemClock(), link);
  LogOutput output;
  CUpgradeRunner runner(engine, output, FlowOptions(plain));
  ZooRun run;
  run.report = test::Watched(std::chrono::seconds(60), run.seconds, [&](const auto& interrupt) {
    return runner.Run(0x7F000001, device.Port(), interrupt);
  });
  if (run.report.outcome == Outcome::Verified) device.WaitForAppStarted(std::chrono::seconds(2));
  device.Stop();
  run.stats = device.Stats();
  run.held = test::WholeReleaseHeld(device);
  run.log = output.log;
  return run;
}

class Zoo : public ::testing::TestWithParam<sim::ZooDevice> {};

TEST_P(Zoo, TheDefaultVerifiesWhatTheWindowsFlowVerifiesWithinTheFrameBounds) {
  // The flows' logic is the same on every platform; wine's slower reads would only make the
  // Windows stage a few minutes longer.
  if (test::UnderWine()) GTEST_SKIP() << "the host's run covers the zoo";
  const sim::ZooDevice& zoo = GetParam();
  const ZooRun plain = Upgrade(zoo, true);
  ASSERT_EQ(plain.report.outcome, Outcome::Verified) << plain.log;
  ASSERT_EQ(plain.held, "");
  const ZooRun run = Upgrade(zoo, false);
  SCOPED_TRACE(run.log);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(run.held, "");
  EXPECT_EQ(run.stats.runAppCount, 1u);
  for (const ZooRun* r : {&plain, &run}) {
    EXPECT_EQ(r->stats.oversizedFrames, 0u);
    EXPECT_LE(r->stats.mostProgramRecords, 11u);
    EXPECT_LE(r->stats.largestProgramBody, 232u);
  }
  // What the device showed decides, and the run says so: a device that answers no small range
  // rightly never gets checkpoints.
  if (zoo.range != sim::ZooRange::kAsAsked || zoo.crcFixedMs > 0) {
    EXPECT_FALSE(run.report.checked);
    EXPECT_EQ(run.report.checkpoints, 0u);
    EXPECT_NE(run.log.find("the window's flow follows"), std::string::npos);
  }
  // A guard against the default costing multiples of the window's flow (its goal, a tenth, is
  // the benchmark's): this bound holds on a loaded two-core machine.
  EXPECT_LT(run.seconds, 1.5 * plain.seconds + 3.0) << "plain took " << plain.seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Devices, Zoo,
                         ::testing::ValuesIn(sim::ZooDevices().begin(), sim::ZooDevices().end()),
                         [](const auto& device) {
                           std::string name(device.param.name);
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace velmar
