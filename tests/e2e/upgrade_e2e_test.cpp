// Whole upgrades of the release through the command-line runner (the window's controller
// driven without a window) against the simulator, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/udp_link.h"
#include "tests/support/release_judge.h"
#include "tools/sim/bootloader_sim.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::steady_clock;

class RecordingOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view line) override { log.emplace_back(line); }
  void Progress(Step, uint32_t position, uint32_t maximum) override {
    lastProgress = {position, maximum};
  }
  Lines log;
  std::pair<uint32_t, uint32_t> lastProgress{0, 0};
};

class NoisyReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override { ADD_FAILURE() << text; }
};

uint16_t GetImageCrcOfRelease() {
  NoisyReporter reporter;
  CUdpLink link(reporter);
  CLoaderEngine engine(ReleaseTable(), SystemClock(), link);
  return engine.GetImageCrc();
}

struct RunResult {
  UpgradeReport report;
  Lines log;
  sim::SimStats stats;
  std::vector<uint8_t> flash;
  std::string held;  // the judge's verdict: empty when the device holds the release, started once
  double seconds;
};

// A run still going after `limit` is interrupted, so a stalled upgrade fails its test instead
// of hanging it.
RunResult Upgrade(sim::SimOptions options, std::chrono::seconds limit = std::chrono::seconds(100),
                  RunOptions settings = {}) {
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  sim::CBootloaderSim device(options);
  EXPECT_TRUE(device.Start());
  NoisyReporter reporter;
  CUdpLink link(reporter);
  CLoaderEngine engine(ReleaseTable(), SystemClock(), link);
  RecordingOutput output;
  CUpgradeRunner runner(engine, output, settings);
  std::atomic<bool> interrupt{false};
  std::atomic<bool> ended{false};
  const auto t0 = steady_clock::now();
  std::thread watchdog([&] {
    while (!ended && steady_clock::now() - t0 < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    interrupt = !ended;
  });
  RunResult run;
  run.report = runner.Run(0x7F000001, device.Port(), interrupt);
  run.seconds = std::chrono::duration<double>(steady_clock::now() - t0).count();
  ended = true;
  watchdog.join();
  device.Stop();
  run.log = output.log;
  run.stats = device.Stats();
  run.flash = device.ProgramFlash();
  run.held = test::WholeReleaseHeld(device);
  return run;
}

// The terminal cannot take back a line, so the one from before the device answered stays.
const Lines kSuccessLog = {
    "Waiting for Velmar to run in bootloader mode",
    "Connected to Velmar",
    "Velmar Bootloader Version: 1.4\r\n ",
    "Programming Velmar with v2.0.1:",
    "  Firmware Erased",
    "  Re-Programing Unit",
    "  Programming completed",
    "  Verification successfull",
    "  Unit Rebooting...",
    "Device disconnected.",
};

TEST(UpgradeEndToEnd, UpgradesTheSimulatorAndLeavesTheReleaseInItsFlash) {
  const RunResult run = Upgrade({});
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(run.log, kSuccessLog);
  EXPECT_EQ(run.held, "");
  // Each frame once; a loaded host (a sanitizer build, say) may let a resend fall due.
  EXPECT_EQ(run.report.counters.programFrames, 2403u);
  EXPECT_GE(run.stats.framesByCommand[CMD_PROGRAM], 2403u);
  EXPECT_LE(run.stats.framesByCommand[CMD_PROGRAM], 2403u + run.report.counters.resends);
  EXPECT_EQ(run.report.versionMajor, 1);
  EXPECT_EQ(run.report.versionMinor, 4);
  EXPECT_EQ(run.report.deviceCrc, GetImageCrcOfRelease());
  // The run ends with the upgrade: the worker is stopped without the window's second of waiting.
  EXPECT_LT(run.report.phaseSeconds[3], 0.8);
}

TEST(UpgradeEndToEnd, SurvivesLossCorruptionSplitsAndAnotherSourcePort) {
  sim::SimOptions faults;
  faults.seed = 42;
  faults.lossIn = 0.002;
  faults.lossOut = 0.002;
  faults.corrupt = 0.002;
  faults.split = 0.05;
  faults.otherPort = true;
  faults.jitterMs = 1;
  const RunResult run = Upgrade(faults);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(run.log, kSuccessLog);
  EXPECT_EQ(run.held, "");
  EXPECT_GT(run.stats.faults.Total(), 0u);
}

// Replies carry no sequence number, so a duplicated program reply is taken as the answer to
// the next frame and the stream can run ahead of the device. The CRC check must catch that:
// the application is started only on a flash equal to the image.
TEST(UpgradeEndToEnd, DuplicatedRepliesNeverStartAnUnverifiedImage) {
  for (uint64_t seed : {1, 2}) {
    sim::SimOptions dup;
    dup.seed = seed;
    dup.duplicate = 0.01;
    dup.lossOut = 0.002;
    const RunResult run = Upgrade(dup);
    SCOPED_TRACE(seed);
    if (run.report.outcome == Outcome::Verified) {
      EXPECT_EQ(run.held, "");
    } else {
      EXPECT_EQ(run.stats.runAppCount, 0u);
    }
  }
}

// Some replies carry another code (an error answer, or a code byte changed on the way with its
// CRC still matching). The command they should have answered is resent, so the upgrade goes on;
// only a stray CRC answer may make the workflow see a mismatch.
TEST(UpgradeEndToEnd, RepliesOfAnotherCodeNeverStallTheUpgrade) {
  for (uint64_t seed : {1, 3, 4}) {
    sim::SimOptions stray;
    stray.seed = seed;
    stray.otherCode = 0.002;
    const RunResult run = Upgrade(stray, std::chrono::seconds(40));
    SCOPED_TRACE(seed);
    ASSERT_NE(run.report.outcome, Outcome::Interrupted) << "the upgrade stalled";
    EXPECT_GT(run.stats.faults.otherCode, 0u);
    if (run.stats.faults.otherCodeCrc == 0) {
      EXPECT_EQ(run.report.outcome, Outcome::Verified);
    }
    if (run.report.outcome == Outcome::Verified) {
      EXPECT_EQ(run.held, "");
    } else {
      EXPECT_EQ(run.stats.runAppCount, 0u);
    }
  }
}

// The same duplicated replies, with loss that opens gaps behind them: with checkpoints every
// gap is found and sent again, and the run verifies with the release in the flash.
TEST(UpgradeEndToEnd, CheckpointsCloseTheGapsDuplicatedRepliesOpen) {
  for (uint64_t seed : {1, 2, 3}) {
    sim::SimOptions faults;
    faults.seed = seed;
    faults.duplicate = 0.02;
    faults.lossIn = 0.003;
    faults.lossOut = 0.003;
    RunOptions settings;
    settings.checkpointEvery = 32;
    settings.retry.programFrame = {3, 200};
    const RunResult run = Upgrade(faults, std::chrono::seconds(60), settings);
    SCOPED_TRACE(seed);
    EXPECT_EQ(run.report.outcome, Outcome::Verified);
    EXPECT_EQ(run.held, "");
    EXPECT_GT(run.stats.faults.duplicated, 0u);
    // Before frames 32, 64, ... 2400, and at the end, at least.
    EXPECT_GE(run.report.checkpoints, 76u);
  }
}

TEST(UpgradeEndToEnd, WrongCrcIsReportedErasedAgainAndNothingStarted) {
  sim::SimOptions wrong;
  wrong.wrongCrc = true;
  const RunResult run = Upgrade(wrong);
  EXPECT_EQ(run.report.outcome, Outcome::VerificationFailed);
  const Lines tail(run.log.end() - 4, run.log.end());
  EXPECT_EQ(tail, (Lines{"  Verification failed!", "    Please try again.", "  Firmware Erased",
                         "Device disconnected."}));
  EXPECT_EQ(run.stats.framesByCommand[CMD_ERASE], 2u);
  EXPECT_EQ(run.stats.runAppCount, 0u);
  EXPECT_TRUE(std::all_of(run.flash.begin(), run.flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST(UpgradeEndToEnd, DeviceThatStopsAnsweringMidStreamFailsInProgramming) {
  sim::SimOptions reset;
  reset.stopAfterFrames = 500;
  const RunResult run = Upgrade(reset);
  EXPECT_EQ(run.report.outcome, Outcome::NoResponse);
  EXPECT_EQ(run.report.failedAt, Step::Programming);
  EXPECT_EQ(run.log.back(), "Device disconnected.");
  ASSERT_GE(run.log.size(), 3u);
  EXPECT_EQ(run.log[run.log.size() - 3], "No Response from the device. Operation failed");
  EXPECT_EQ(run.log[run.log.size() - 2],
            "  The Velmar stays in bootloader mode: press Upgrade to try again.");
  EXPECT_EQ(run.stats.runAppCount, 0u);
}

}  // namespace
}  // namespace velmar
