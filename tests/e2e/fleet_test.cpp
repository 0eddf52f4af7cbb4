// Several devices upgraded at once by the fleet runner, each against its own simulator on its
// own 127.0.0.x address, in-process over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/release_judge.h"
#include "tests/support/test_support.h"
#include "tests/support/window_logs.h"
#include "tools/sim/bootloader_sim.h"
#include "upgrade/fleet_runner.h"

namespace velmar {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::steady_clock;

// Records what the fleet tells, from every device's thread.
class RecordingView final : public IFleetView {
 public:
  // Progress starts at zero for each device, so a caller of Progress() can take a non-zero value
  // to mean that programming has moved.
  explicit RecordingView(size_t devices) : logs(devices), progress(devices, 0) {}
  void DeviceStarted(size_t) override {
    std::scoped_lock guard(lock);
    // The count is raised before the comparison and under the lock, so maxRunning is the highest
    // overlap seen: four starts before the first end give 4.
    maxRunning = std::max(maxRunning, ++running);
  }
  void DeviceLog(size_t index, std::string_view line) override {
    std::scoped_lock guard(lock);
    logs[index].emplace_back(line);
  }
  void DeviceProgress(size_t index, Step step, uint32_t position, uint32_t) override {
    std::scoped_lock guard(lock);
    // Positions of other steps are dropped. A position from another step would otherwise pass for
    // programming and let the interrupt test press too early.
    if (step == Step::Programming) progress[index] = position;
  }
  // A reported error fails the running test at once, whichever device it came from. No lock is
  // taken because no member is touched.
  void DeviceError(size_t, std::string_view text) override { ADD_FAILURE() << text; }
  void DeviceEnded(size_t, const DeviceResult& result) override {
    std::scoped_lock guard(lock);
    // Only a device that ran lowers the running count, while ended counts each device told of.
    // With three devices of which one never started, ended still reaches 3.
    if (result.ran) --running;
    ++ended;
  }
  // Takes the lock because the interrupt test polls this from its own thread while the devices'
  // threads are still writing.
  uint32_t Progress(size_t index) {
    std::scoped_lock guard(lock);
    return progress[index];
  }

  // Guards the members below while a run is going. The tests read logs, maxRunning and ended
  // directly, without the lock, so they must do so after Run has returned.
  std::mutex lock;
  std::vector<Lines> logs;
  std::vector<uint32_t> progress;
  int running = 0;
  int maxRunning = 0;
  int ended = 0;
};

// Wine reports every loopback source as 127.0.0.1, so there the devices differ by port alone.
#ifdef _WIN32
constexpr bool kOwnAddresses = false;
#else
constexpr bool kOwnAddresses = true;
#endif

// Simulators on 127.0.0.10, .11, ...: a device answering for another's address would show.
struct Devices {
  explicit Devices(const std::vector<sim::SimOptions>& options) {
    for (size_t i = 0; i < options.size(); ++i) {
      const uint32_t last = kOwnAddresses ? 10 + static_cast<uint32_t>(i) : 1;
      sim::SimOptions o = options[i];
      o.bindAddress = "127.0.0." + std::to_string(last);
      // Port 0 lets the system pick a free port, so the real one is known only once Start() has
      // bound it. That is why the target is recorded after the start.
      o.port = 0;
      sims.push_back(std::make_unique<sim::CBootloaderSim>(o));
      EXPECT_TRUE(sims.back()->Start()) << o.bindAddress;
      targets.push_back({0x7F000000u + last, sims.back()->Port()});
    }
  }
  std::vector<std::unique_ptr<sim::CBootloaderSim>> sims;
  std::vector<DeviceTarget> targets;
};

// A run still going after `limit` is interrupted, so a stalled fleet fails instead of hanging.
std::vector<DeviceResult> RunFleet(RecordTable table, const Devices& devices, FleetOptions options,
                                   RecordingView& view,
                                   std::chrono::seconds limit = std::chrono::seconds(100)) {
  CFleetRunner fleet(table, devices.targets, options, view);
  std::atomic<bool> interrupt{false};
  // Tells the watchdog that the run is over, so that a quick run does not have to wait out the
  // limit.
  std::atomic<bool> ended{false};
  const auto t0 = steady_clock::now();
  std::thread watchdog([&] {
    while (!ended && steady_clock::now() - t0 < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached for either reason the loop ends: a finished run leaves the flag false, an expired
    // limit sets it true and so asks Run to stop.
    interrupt = !ended;
  });
  auto results = fleet.Run(interrupt);
  // Must come before the join, or the watchdog would keep sleeping until the limit. The join must
  // come before the return, since the thread uses this function's locals by reference.
  ended = true;
  watchdog.join();
  return results;
}

// A release of `records` 16-byte records: a few frames, so a device upgrades in a blink.
class SmallRelease {
 public:
  // rows_ first gets an empty list because its real lines exist only once the loop has built them;
  // it is replaced at the end. The default 88 records make 88 * 16 = 1408 bytes.
  explicit SmallRelease(int records = 88) : rows_(Lines()) {
    Lines lines = {test::LinearAddress(0x1D00)};
    for (int i = 0; i < records; ++i) {
      std::vector<uint8_t> data(16);
      // The value wraps at 256: record 1 starts with 5, and record 60 with 300 - 256 = 44.
      // Neighbouring records therefore differ, and a block put in the wrong place changes the
      // image.
      for (int j = 0; j < 16; ++j) data[j] = static_cast<uint8_t>(i * 5 + j);
      // The offset is 16 bits wide, so it stays unique up to 4096 records; one more would wrap to
      // 0. The default's last record starts at 87 * 16 = 0x0570.
      lines.push_back(test::Record(0, static_cast<uint16_t>(i * 16), data));
    }
    lines.push_back(test::Record(1, 0));
    rows_ = test::TestRows(lines);
  }
  RecordTable Table() const { return rows_.Table(); }

 private:
  test::TestRows rows_;
};

// The whole log expected of one device that upgrades without trouble. It is compared for equality,
// so an extra, missing or misplaced line, such as one from another device, fails the test.
Lines UpgradeLog() {
  Lines lines = {"Waiting for Velmar to run in bootloader mode"};
  for (const std::string& line : test::VerifiedUpgradeLines()) lines.push_back(line);
  return lines;
}

TEST(Fleet, UpgradesEveryDeviceOnItsOwnAddressWithTheRelease) {
  Devices devices({{}, {}, {}, {}});
  RecordingView view(4);
  const auto results = RunFleet(ReleaseTable(), devices, {}, view);
  // An assertion that ends the test, because the loop below indexes four results.
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].report.outcome, Outcome::Verified);
    EXPECT_EQ(results[i].exitCode, 0);
    EXPECT_EQ(results[i].target, devices.targets[i]);
    EXPECT_EQ(view.logs[i], UpgradeLog());
    const sim::SimStats stats = devices.sims[i]->Stats();
    // Each device got its own stream once, and no other device's frames (a loaded host may
    // let a resend fall due).
    EXPECT_EQ(results[i].report.counters.programFrames, 2403u);
    EXPECT_GE(stats.framesByCommand[CMD_PROGRAM], 2403u);
    // Bounds the count from above: with 2 resends the device may have seen from 2403 to 2405
    // program frames, and more would mean frames that this device's engine did not account for.
    EXPECT_LE(stats.framesByCommand[CMD_PROGRAM], 2403u + results[i].report.counters.resends);
    EXPECT_EQ(stats.framesByCommand[CMD_ERASE], 1u);
    EXPECT_EQ(test::WholeReleaseHeld(*devices.sims[i]), "");
  }
  // With the default options, all four devices must have been running at the same moment, not one
  // after another.
  EXPECT_EQ(view.maxRunning, 4);
  EXPECT_EQ(FleetExitCode(results, 0), 0);
}

// The firmware's range (and the checkpoints' layout) is the same for every device: one walk of
// the table serves the whole fleet, its checks before the upgrade and its final ones.
TEST(Fleet, LaysOutTheFirmwareOnceForAllItsDevices) {
  Devices devices({{}, {}, {}, {}});
  RecordingView view(4);
  FleetOptions options;
  options.skipCurrent = true;
  options.run.checkpointEvery = 512;
  // The counter goes on counting between runs, so the test compares the difference. It is read
  // before the table is fetched and the runner built, so a walk made there would count as well.
  const uint64_t before = ImageRangeComputations();
  const auto results = RunFleet(ReleaseTable(), devices, options, view);
  EXPECT_EQ(ImageRangeComputations() - before, 1u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].report.outcome, Outcome::Verified);
    EXPECT_GE(results[i].report.checkpoints, 4u);
    // An exact count: a device with 5 checkpoints must have been asked for its CRC 7 times.
    EXPECT_EQ(devices.sims[i]->Stats().framesByCommand[CMD_READ_CRC],
              2u + results[i].report.checkpoints);  // the check before, the checkpoints', the last
    EXPECT_EQ(test::WholeReleaseHeld(*devices.sims[i]), "");
  }
}

// The devices' engines share worker threads, but each device's wire is its own as before: every
// try the engine made reached the device and nothing else did, and each frame still waited the
// 1 ms pause after the pass that sent the one before.
TEST(Fleet, SharedWorkersKeepEachDevicesFramesTriesAndPause) {
  constexpr size_t kDevices = 4;  // one worker runs all their engines' passes
  const Devices devices{std::vector<sim::SimOptions>(kDevices)};
  RecordingView view(kDevices);
  const auto results = RunFleet(ReleaseTable(), devices, {}, view);
  for (size_t i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(i);
    const UpgradeReport& report = results[i].report;
    const sim::SimStats stats = devices.sims[i]->Stats();
    EXPECT_EQ(report.outcome, Outcome::Verified);
    // Equality works both ways: a lost frame would make the device's count smaller, a frame from
    // another engine would make it larger.
    EXPECT_EQ(stats.GoodFrames(), report.counters.sends);
    // Counts raw datagrams as well as good frames, so a damaged or foreign datagram would show
    // here even if the device did not accept it as a frame.
    EXPECT_EQ(stats.datagramsIn, report.counters.sends);
    EXPECT_EQ(report.counters.programFrames, 2403u);
    EXPECT_LE(stats.framesByCommand[CMD_PROGRAM] - 2403u, report.counters.resends);
    // Between 2403 frames lie 2402 pauses, hence 2.402 s. It is a lower bound only, as a busy host
    // may take longer.
    EXPECT_GE(report.phaseSeconds[2], 2.402) << "2403 frames, a pause of 1 ms after each";
    EXPECT_EQ(test::WholeReleaseHeld(*devices.sims[i]), "");
  }
  EXPECT_EQ(view.maxRunning, static_cast<int>(kDevices));
}

TEST(Fleet, InterruptStopsTheRunningDevicesAndStartsNoMore) {
  sim::SimOptions slow;
  // Slower answers stretch the programming, so that both running devices are still in it when the
  // interrupt comes.
  slow.latencyMs = 2;
  Devices devices({slow, slow, slow});
  RecordingView view(3);
  FleetOptions options;
  // Two jobs for three devices leave the third waiting for a turn, which the interrupt must then
  // keep it from getting.
  options.jobs = 2;
  // Uses the runner directly instead of RunFleet, because the test needs the interrupt flag in its
  // own hands and asks the runner for Stopped() afterwards.
  CFleetRunner fleet(ReleaseTable(), devices.targets, options, view);
  std::atomic<bool> interrupt{false};
  steady_clock::time_point interruptedAt;
  std::thread press([&] {
    const auto t0 = steady_clock::now();
    // Waits until both running devices have programmed something. After 30 s it presses anyway, so
    // a stalled device fails the checks below instead of blocking the test.
    while ((view.Progress(0) == 0 || view.Progress(1) == 0) &&
           steady_clock::now() - t0 < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stored before the flag is set, because the main thread reads it as soon as Run returns,
    // ahead of joining this thread.
    interruptedAt = steady_clock::now();
    interrupt = true;
  });
  const auto results = fleet.Run(interrupt);
  const double afterInterrupt =
      std::chrono::duration<double>(steady_clock::now() - interruptedAt).count();
  press.join();
  EXPECT_LT(afterInterrupt, 3.0);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].report.outcome, Outcome::Interrupted);
    EXPECT_EQ(results[i].report.failedAt, Step::Programming);
    // 130 is 128 + 2, the usual exit code of a program ended by SIGINT.
    EXPECT_EQ(results[i].exitCode, 130);
    EXPECT_FALSE(devices.sims[i]->AppStarted());
  }
  EXPECT_FALSE(results[2].ran);
  EXPECT_EQ(results[2].report.outcome, Outcome::Interrupted);
  EXPECT_EQ(results[2].report.failedAt, Step::Idle);
  EXPECT_EQ(results[2].target, devices.targets[2]);
  const sim::SimStats third = devices.sims[2]->Stats();
  EXPECT_EQ(third.framesByCommand[CMD_GET_VERSION], 0u) << "a device whose turn never came";
  // The device that never ran is also told as ended, so the view hears an end for each of the
  // three targets.
  EXPECT_EQ(view.ended, 3);
  EXPECT_EQ(fleet.Stopped(), RolloutStop::Interrupted);
  EXPECT_EQ(FleetExitCode(results, 2), 130);
}

TEST(Fleet, SkipCurrentLeavesTheDevicesThatHoldTheImageAlone) {
  const SmallRelease release;
  sim::SimOptions wrong;
  wrong.wrongCrc = true;
  // Three devices for three paths: one already up to date, one that needs the upgrade, and one
  // whose CRC answer never matches.
  Devices devices({{}, {}, wrong});
  {
    // The first device is brought up to date beforehand.
    RecordingView view(1);
    // The runner and view of this run end with the block, but the simulators live on, so device 0
    // keeps its image and its counters go on from here.
    std::atomic<bool> interrupt{false};
    CFleetRunner first(release.Table(), {devices.targets[0]}, {}, view);
    ASSERT_EQ(first.Run(interrupt)[0].report.outcome, Outcome::Verified);
  }
  RecordingView view(3);
  FleetOptions options;
  options.skipCurrent = true;
  const auto results = RunFleet(release.Table(), devices, options, view);

  EXPECT_TRUE(results[0].current);
  EXPECT_EQ(results[0].exitCode, 0);
  const sim::SimStats held = devices.sims[0]->Stats();
  // The single erase comes from the run beforehand, so the second run must have added none.
  EXPECT_EQ(held.framesByCommand[CMD_ERASE], 1u) << "erased again";
  EXPECT_EQ(held.runAppCount, 1u) << "started again";
  EXPECT_EQ(held.framesByCommand[CMD_READ_CRC], 2u);  // the upgrade's and the check's

  EXPECT_FALSE(results[1].current);
  EXPECT_EQ(results[1].report.outcome, Outcome::Verified);
  EXPECT_EQ(devices.sims[1]->Stats().framesByCommand[CMD_ERASE], 1u);
  EXPECT_EQ(devices.sims[1]->Stats().runAppCount, 1u);

  // A device that always answers another CRC is tried once, and fails as alone.
  EXPECT_FALSE(results[2].current);
  EXPECT_EQ(results[2].report.outcome, Outcome::VerificationFailed);
  // The mismatch found by the check led to a full upgrade, and it was that upgrade which failed,
  // not the check.
  EXPECT_EQ(results[2].report.mode, RunMode::Upgrade);
  EXPECT_EQ(results[2].exitCode, 2);
  // The application is not started on a device whose image could not be verified.
  EXPECT_EQ(devices.sims[2]->Stats().runAppCount, 0u);
  EXPECT_EQ(FleetExitCode(results, 0), 2);
}

// The rows show the order of precedence. A signal wins and gives 128 plus its number, so 15 gives
// 143 even when the devices did well. Without one, the highest code among the devices that ran
// counts, so 1, 0, 2, 1 gives 2.
TEST(Fleet, ExitCodeIsZeroOnlyWhenEveryDeviceVerifiedOrHeldTheImage) {
  struct Case {
    std::vector<int> codes;  // -1: a device never started
    int signal;
    int expected;
  };
  const Case cases[] = {
      {{0}, 0, 0},         {{0, 0, 0}, 0, 0},  {{0, 1}, 0, 1},     {{1, 0, 2, 1}, 0, 2},
      {{2, 1}, 0, 2},      {{0, 130}, 0, 130}, {{0, 0}, 15, 143},  {{0, 1}, 1, 129},
      {{0, -1, -1}, 0, 0}, {{1, -1}, 0, 1},    {{-1, 2, 0}, 0, 2}, {{0, -1}, 2, 130},
  };
  for (const Case& c : cases) {
    std::vector<DeviceResult> results(c.codes.size());
    for (size_t i = 0; i < c.codes.size(); ++i) {
      // A code of -1 becomes a result that did not run, so the row 0, -1, -1 must still give 0.
      results[i].ran = c.codes[i] >= 0;
      // Whatever a device never started carries, it counts for nothing.
      results[i].exitCode = c.codes[i] >= 0 ? c.codes[i] : kExitNoResponse;
    }
    EXPECT_EQ(FleetExitCode(results, c.signal), c.expected) << ::testing::PrintToString(c.codes);
  }
}

}  // namespace
}  // namespace velmar
