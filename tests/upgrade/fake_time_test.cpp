// The runner's and the fleet's own behaviours in fake time: their tries, waits and --jobs, with
// scripted devices behind fake transports and a clock that moves one millisecond per worker
// pass. Seconds of waiting pass in milliseconds; the simulator's end-to-end tests beside these
// prove the wire.
#include "tests/upgrade/fake_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "image/image_reader.h"
#include "tests/support/test_support.h"
#include "tests/upgrade/scripted_device.h"
#include "upgrade/fleet_runner.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using test::Bytes;
using test::ScriptedDevice;
using Lines = std::vector<std::string>;

// 10 frames of 16-byte records going up from 0x9D000000, then the end of file.
Lines SmallRelease() {
  Lines lines = {test::LinearAddress(0x1D00)};
  for (int row = 0; row < 100; ++row) {
    Bytes data(16);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(row * 5 + i);
    lines.push_back(test::Record(0x00, static_cast<uint16_t>(row * 16), data));
  }
  lines.push_back(":00000001FF");
  return lines;
}

// What a verified upgrade leaves: every row written once over erased flash, the configuration
// area included.
test::DeviceFlash FlashOf(const Lines& lines) {
  const test::TestRows rows(lines);
  return test::ExpectedFlash(rows.Table());
}

class LogOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view line) override { log.emplace_back(line); }
  void Progress(Step, uint32_t, uint32_t) override {}
  std::vector<std::string> log;
};

TEST(RunnerInFakeTime, ThirtyVersionRequestsThenNoResponse) {
  test::PassClock clock;
  ScriptedDevice device;
  device.silent = true;
  device.restMs = 0;
  const test::TestRows rows(SmallRelease());
  CLoaderEngine engine(rows.Table(), clock, device);
  LogOutput output;
  CUpgradeRunner runner(engine, output, {}, clock.Time());
  std::atomic<bool> interrupt{false};
  const UpgradeReport report = runner.Run(0x7F000001, kDefaultPort, interrupt);
  EXPECT_EQ(report.outcome, Outcome::NoResponse);
  EXPECT_EQ(report.failedAt, Step::Connecting);
  EXPECT_EQ(device.Sends(CMD_GET_VERSION), 30);
  EXPECT_EQ(device.Sends(CMD_ERASE), 0);
  // 30 tries 200 ms apart: 29 gaps, not cut short, and no wait after the last.
  EXPECT_GE(report.totalSeconds, 5.8);
  EXPECT_LT(report.totalSeconds, 6.0);
  EXPECT_EQ(output.log,
            (std::vector<std::string>{"Waiting for Velmar to run in bootloader mode",
                                      "No Response from the device. Operation failed"}));
  EXPECT_FALSE(engine.HasWorker());
  EXPECT_FALSE(device.IsOpen());
}

// A caller's own loop drives the run a turn at a time: the run ends once, in the turn that
// decided it, and a turn after that does nothing; the report is the run's.
TEST(RunnerInFakeTime, ATurnAtATimeEndsOnceAndTurnsNoMore) {
  test::PassClock clock;
  ScriptedDevice device;
  device.restMs = 0;
  const Lines lines = SmallRelease();
  const test::TestRows rows(lines);
  CLoaderEngine engine(rows.Table(), clock, device);
  LogOutput output;
  RunOptions options;
  options.checkpointEvery = 4;
  CUpgradeRunner runner(engine, output, options, clock.Time());
  std::atomic<bool> interrupt{false};
  runner.Begin(0x7F000001, kDefaultPort);
  int turns = 0;
  while (runner.Turn(interrupt) && turns < 100000) ++turns;
  EXPECT_GT(turns, 3) << "the version, the erase, the checkpoints and the final each a turn";
  EXPECT_FALSE(runner.Turn(interrupt));
  const size_t logged = output.log.size();
  EXPECT_FALSE(runner.Turn(interrupt));
  EXPECT_EQ(output.log.size(), logged) << "an ended run does nothing more";
  const UpgradeReport report = runner.End();
  EXPECT_EQ(report.outcome, Outcome::Verified);
  EXPECT_GT(report.checkpoints, 0u);
  EXPECT_EQ(device.Starts(), 1);
  EXPECT_EQ(test::FlashDiff(device.Flash(), FlashOf(lines)), "");
  EXPECT_FALSE(device.IsOpen());
}

// The default earns its checkpoints and timed resends from the device: a small erased range's
// CRC, asked beside the stream's first frames. A device that does not answer it, or answers it
// wrongly, gets the window's flow from the first frame, with no wait and no frame sent twice.
TEST(RunnerInFakeTime, OnlyADeviceThatAnswersASmallRangeRightlyGetsCheckpoints) {
  struct Case {
    const char* name;
    bool rangeOnly;  // CRC requests of any other range go unanswered
    std::map<int, uint16_t> wrong;
    bool checked;
    const char* line;
    std::set<int> lost = {};  // CRC requests lost on their way
  } cases[] = {
      {"answers", false, {}, true, nullptr},
      // Its copy goes out frames later, while the stream writes on from the range's start.
      {"answers the probe's copy", false, {}, true, nullptr, {1}},
      {"answers for the image range only",
       true,
       {},
       false,
       "  The Velmar did not answer a CRC of a small range: the window's flow follows."},
      {"another range's CRC",
       false,
       {{1, 0x1234}},
       false,
       "  The Velmar answers a CRC of a small range wrongly: the window's flow follows."},
  };
  const Lines lines = SmallRelease();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PassClock clock;
    ScriptedDevice device;
    device.restMs = 0;
    const test::TestRows rows(lines);
    if (c.rangeOnly) device.crcOnlyLength = ImageRangeOf(rows.Table()).length;
    device.crcCoincidence = c.wrong;
    device.dropCrcRequest = c.lost;
    CLoaderEngine engine(rows.Table(), clock, device);
    LogOutput output;
    CUpgradeRunner runner(engine, output, test::DefaultFlow(), clock.Time());
    std::atomic<bool> interrupt{false};
    const UpgradeReport report = runner.Run(0x7F000001, kDefaultPort, interrupt);
    EXPECT_EQ(report.outcome, Outcome::Verified);
    EXPECT_EQ(report.checked, c.checked);
    EXPECT_EQ(device.Sends(CMD_PROGRAM), 10) << "every frame once";
    EXPECT_EQ(device.Starts(), 1);
    EXPECT_EQ(test::FlashDiff(device.Flash(), FlashOf(lines)), "");
    // Seconds would be the protocol's waits: nothing waited for the probe (half a second is
    // the final answer's, drained once where a checkpoint's answer carried the image's CRC).
    EXPECT_LT(report.totalSeconds, 1.0);
    if (c.checked) {
      EXPECT_GT(report.checkpoints, 0u);
      EXPECT_GE(report.probeMs, 0);
    } else {
      EXPECT_EQ(std::count(output.log.begin(), output.log.end(), c.line), 1);
      EXPECT_EQ(report.checkpoints, 0u);
      // The final question asked once (the range-only device answers nothing else).
      EXPECT_EQ(device.CrcLengths().size(), c.rangeOnly ? 1u : 2u);
    }
  }
}

// A lost final request: with fixed resends asked again after the 5 s a device is allowed for a
// CRC; with timed ones after twice the whole range's time as the checkpoints measured it, at
// least a second.
TEST(RunnerInFakeTime, ALostFinalCrcRequestIsAskedAgainSoonerOnlyWithTimedResends) {
  struct Case {
    bool adaptive;
    double atLeastS, below;  // the run's length
  } cases[] = {{false, 5.0, 6.0}, {true, 1.0, 2.0}};
  const Lines lines = SmallRelease();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adaptive ? "timed resends" : "fixed resends");
    test::PassClock clock;
    ScriptedDevice device;
    device.restMs = 0;
    device.dropCrcRequest = {2};  // the stream's closing checkpoint is answered, the final not
    const test::TestRows rows(lines);
    CLoaderEngine engine(rows.Table(), clock, device);
    LogOutput output;
    RunOptions options;
    options.checkpointEvery = kDefaultCheckpointEvery;
    if (c.adaptive) options.adaptive = kAdaptiveResend;
    CUpgradeRunner runner(engine, output, options, clock.Time());
    std::atomic<bool> interrupt{false};
    const UpgradeReport report = runner.Run(0x7F000001, kDefaultPort, interrupt);
    EXPECT_EQ(report.outcome, Outcome::Verified);
    // The checkpoint, the final question lost and sent again, and once more: the checkpoint's
    // span was the whole image, so its late copy could pose as the final answer.
    EXPECT_EQ(device.CrcRequests(), 4);
    EXPECT_EQ(device.Starts(), 1);
    EXPECT_EQ(test::FlashDiff(device.Flash(), FlashOf(lines)), "");
    EXPECT_GE(report.totalSeconds, c.atLeastS);
    EXPECT_LT(report.totalSeconds, c.below);
  }
}

// The checkpoints' spans tell little of the device's time for the whole range: a device that
// takes 4 s for it, where its spans took a millisecond, gets copies of the final request sent
// sooner, and its answer to the first is still waited for and taken.
TEST(RunnerInFakeTime, ADeviceSlowerForTheWholeRangeThanItsSpansIsNeverGivenUpSooner) {
  const Lines lines = SmallRelease();
  test::PassClock clock;
  ScriptedDevice device;
  device.restMs = 0;
  device.clock = &clock;
  const test::TestRows rows(lines);
  {
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    CImageReader(rows.Table()).ComputeImageRange(start, length, crc);
    device.slowCrcBytes = length;
  }
  device.slowCrcMs = 4000;
  CLoaderEngine engine(rows.Table(), clock, device);
  LogOutput output;
  RunOptions options;
  options.checkpointEvery = 2;  // spans of two frames, none of them the whole range
  options.adaptive = kAdaptiveResend;
  CUpgradeRunner runner(engine, output, options, clock.Time());
  std::atomic<bool> interrupt{false};
  const UpgradeReport report = runner.Run(0x7F000001, kDefaultPort, interrupt);
  EXPECT_EQ(report.outcome, Outcome::Verified);
  EXPECT_EQ(report.checkpoints, 5u);
  // The final request at 0, 1 and 3 s: answered at 4 s, the first answer taken.
  EXPECT_EQ(device.CrcRequests(), 5 + 3);
  EXPECT_EQ(device.Starts(), 1);
  EXPECT_EQ(test::FlashDiff(device.Flash(), FlashOf(lines)), "");
  EXPECT_GE(report.phaseSeconds[3], 4.0);
  EXPECT_LT(report.phaseSeconds[3], 4.5);
}

// A device of the fleet: the test keeps it, the fleet's engine reaches it through this.
class DeviceLink final : public ITransport {
 public:
  explicit DeviceLink(ScriptedDevice& device) : device_(device) {}
  bool Open(uint16_t port, uint32_t address) override { return device_.Open(port, address); }
  bool IsOpen() override { return device_.IsOpen(); }
  void Close() override { device_.Close(); }
  uint32_t ReceiveTimeoutMs() const override { return device_.ReceiveTimeoutMs(); }
  uint16_t Receive(uint8_t* buffer, uint16_t size) override {
    return device_.Receive(buffer, size);
  }
  SendError Send(const uint8_t* bytes, uint16_t length) override {
    return device_.Send(bytes, length);
  }

 private:
  ScriptedDevice& device_;
};

// Counts the devices running at once, from every device's thread.
class CountingView final : public IFleetView {
 public:
  void DeviceStarted(size_t) override {
    std::scoped_lock guard(lock);
    maxRunning = std::max(maxRunning, ++running);
  }
  void DeviceLog(size_t, std::string_view) override {}
  void DeviceProgress(size_t, Step, uint32_t, uint32_t) override {}
  void DeviceError(size_t, std::string_view text) override { ADD_FAILURE() << text; }
  void DeviceEnded(size_t, const DeviceResult& result) override {
    std::scoped_lock guard(lock);
    if (result.ran) --running;
  }

  std::mutex lock;
  int running = 0;
  int maxRunning = 0;
};

struct Fleet {
  explicit Fleet(size_t size) : clocks(size), devices(size) {
    for (size_t i = 0; i < size; ++i) {
      devices[i].restMs = 0;
      targets.push_back({0x7F00000Au + static_cast<uint32_t>(i), kDefaultPort});
    }
  }
  std::vector<DeviceResult> Run(const Lines& lines, FleetOptions options, IFleetView& view) {
    const test::TestRows rows(lines);
    FleetLinks links;
    links.transport = [this](size_t index, ILinkReporter&) -> std::unique_ptr<ITransport> {
      return std::make_unique<DeviceLink>(devices[index]);
    };
    links.deviceTime = [this](size_t index) { return clocks[index].Time(); };
    CFleetRunner fleet(rows.Table(), targets, std::move(options), view, std::move(links));
    std::atomic<bool> interrupt{false};
    return fleet.Run(interrupt);
  }

  std::vector<test::PassClock> clocks;  // a device's worker and runner take turns on its own
  std::vector<ScriptedDevice> devices;
  std::vector<DeviceTarget> targets;
};

TEST(FleetInFakeTime, ASilentDeviceEndsAloneAndDisturbsNoOther) {
  const Lines lines = SmallRelease();
  Fleet fleet(4);
  fleet.devices[0].silent = true;
  CountingView view;
  const auto results = fleet.Run(lines, {}, view);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].report.outcome, Outcome::NoResponse);
  EXPECT_EQ(results[0].report.failedAt, Step::Connecting);
  EXPECT_EQ(results[0].exitCode, kExitNoResponse);
  EXPECT_EQ(fleet.devices[0].Sends(CMD_GET_VERSION), 30);
  EXPECT_EQ(fleet.devices[0].Sends(CMD_ERASE), 0);
  EXPECT_GE(results[0].seconds, 5.8);  // 29 gaps of 200 ms: its tries were not cut short
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].report.outcome, Outcome::Verified);
    EXPECT_EQ(results[i].exitCode, kExitDone);
    EXPECT_EQ(fleet.devices[i].Sends(CMD_GET_VERSION), 1);
    EXPECT_EQ(test::FlashDiff(fleet.devices[i].Flash(), FlashOf(lines)), "");
    EXPECT_EQ(fleet.devices[i].Starts(), 1);
  }
  EXPECT_EQ(view.maxRunning, 4);
  EXPECT_EQ(FleetExitCode(results, 0), kExitNoResponse);
}

TEST(FleetInFakeTime, JobsBoundHowManyDevicesRunAtOnce) {
  const Lines lines = SmallRelease();
  for (int jobs : {1, 2, 5}) {
    SCOPED_TRACE(jobs);
    Fleet fleet(5);
    CountingView view;
    FleetOptions options;
    options.jobs = jobs;
    const auto results = fleet.Run(lines, options, view);
    EXPECT_EQ(view.maxRunning, jobs);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(results[i].report.outcome, Outcome::Verified) << i;
      EXPECT_EQ(fleet.devices[i].Erases(), 1) << i;
      EXPECT_EQ(fleet.devices[i].Starts(), 1) << i;
    }
    EXPECT_EQ(FleetExitCode(results, 0), kExitDone);
  }
}

// Keeps the order in which devices started and ended, from every device's thread.
class OrderView final : public IFleetView {
 public:
  void DeviceStarted(size_t index) override {
    std::scoped_lock guard(lock);
    events.push_back({true, index});
  }
  void DeviceLog(size_t, std::string_view) override {}
  void DeviceProgress(size_t, Step, uint32_t, uint32_t) override {}
  void DeviceError(size_t, std::string_view text) override { ADD_FAILURE() << text; }
  void DeviceEnded(size_t index, const DeviceResult&) override {
    std::scoped_lock guard(lock);
    events.push_back({false, index});
  }
  // Where the first start of a device at or after `index` is, and where the last end of a
  // device before it is: a canary of `index` devices ends whole before the others start.
  bool AllBeforeEndFirst(size_t index) const {
    size_t lastEnd = 0, firstStart = events.size();
    for (size_t e = 0; e < events.size(); ++e) {
      if (!events[e].started && events[e].index < index) lastEnd = e;
      if (events[e].started && events[e].index >= index) firstStart = std::min(firstStart, e);
    }
    return lastEnd < firstStart;
  }

  struct Event {
    bool started;
    size_t index;
  };
  std::mutex lock;
  std::vector<Event> events;
};

// One letter a device: V verified, C current, N no response, F verification failed, and
// - for a device never started.
char Letter(const DeviceResult& r) {
  if (!r.ran) return '-';
  if (r.current) return 'C';
  switch (r.report.outcome) {
    case Outcome::Verified:
      return 'V';
    case Outcome::NoResponse:
      return 'N';
    case Outcome::VerificationFailed:
      return 'F';
    case Outcome::Interrupted:
      return 'I';
  }
  return '?';
}

TEST(FleetInFakeTime, CanaryAndMaxFailuresStartNoDeviceOnceTheyStop) {
  struct Case {
    const char* name;
    std::string devices;  // n: answers nothing, f: a cell that never takes a write, c: current
    int jobs;
    size_t canary;
    size_t maxFailures;
    bool skipCurrent;
    std::string expected;  // Letter() of each device
    RolloutStop stop;
    int exitCode;
  };
  const Case cases[] = {
      {"silent canary stops the rest", ".n...", 5, 2, 0, false, "VN---", RolloutStop::Canary, 1},
      {"failing canary stops the rest", "f....", 5, 2, 0, false, "FV---", RolloutStop::Canary, 2},
      {"a good canary lets the rest go", ".....", 5, 2, 0, false, "VVVVV", RolloutStop::None, 0},
      {"a current canary lets the rest go", "c...", 4, 1, 0, true, "CVVV", RolloutStop::None, 0},
      {"a canary as large as the fleet", ".f.", 3, 9, 0, false, "VFV", RolloutStop::None, 2},
      {"second failure stops new starts", ".f.f..", 1, 0, 2, false, "VFVF--",
       RolloutStop::MaxFailures, 2},
      {"fewer failures than the bound", ".f.f..", 1, 0, 3, false, "VFVFVV", RolloutStop::None, 2},
      {"the bound reached by the last device", "..f", 1, 0, 1, false, "VVF", RolloutStop::None, 2},
      {"canary passes, then the bound stops", "..f..", 1, 2, 1, false, "VVF--",
       RolloutStop::MaxFailures, 2},
      {"the bound stops the canary itself", "ff...", 1, 3, 1, false, "F----",
       RolloutStop::MaxFailures, 2},
  };
  const Lines lines = SmallRelease();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet(c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
      if (c.devices[i] == 'n') fleet.devices[i].silent = true;
      // The first byte of the release is 0x00: a cell stuck at 0xFF makes the CRC differ.
      if (c.devices[i] == 'f') fleet.devices[i].neverWrites = {0x1D000000};
      if (c.devices[i] == 'c') fleet.devices[i].Preload(lines, lines.size());
    }
    OrderView view;
    FleetOptions options;
    options.jobs = c.jobs;
    options.canary = c.canary;
    options.maxFailures = c.maxFailures;
    options.skipCurrent = c.skipCurrent;
    const test::TestRows rows(lines);
    FleetLinks links;
    links.transport = [&fleet](size_t index, ILinkReporter&) -> std::unique_ptr<ITransport> {
      return std::make_unique<DeviceLink>(fleet.devices[index]);
    };
    links.deviceTime = [&fleet](size_t index) { return fleet.clocks[index].Time(); };
    CFleetRunner runner(rows.Table(), fleet.targets, options, view, std::move(links));
    std::atomic<bool> interrupt{false};
    const auto results = runner.Run(interrupt);
    std::string got;
    for (const DeviceResult& r : results) got += Letter(r);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(runner.Stopped(), c.stop);
    EXPECT_EQ(FleetExitCode(results, 0), c.exitCode);
    const auto notStarted = static_cast<size_t>(std::count(got.begin(), got.end(), '-'));
    EXPECT_EQ(view.events.size(), 2 * results.size() - notStarted)
        << "each device ends once, and only the started ones start";
    if (c.canary > 0) {
      EXPECT_TRUE(view.AllBeforeEndFirst(std::min(c.canary, c.devices.size())));
    }
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const ScriptedDevice& device = fleet.devices[i];
      int sends = 0;
      for (uint8_t code = CMD_GET_VERSION; code <= CMD_RUN_APP; ++code) sends += device.Sends(code);
      if (got[i] == '-') {
        EXPECT_EQ(sends, 0) << "nothing is sent to a device never started";
        EXPECT_FALSE(results[i].ran);
        EXPECT_EQ(results[i].target, fleet.targets[i]);
      }
      if (got[i] == 'V' || got[i] == 'C') {
        EXPECT_EQ(test::FlashDiff(device.Flash(), FlashOf(lines)), "");
        EXPECT_EQ(device.Starts(), got[i] == 'V' ? 1 : 0);
        EXPECT_EQ(device.Erases(), got[i] == 'V' ? 1 : 0);
      }
    }
  }
}

}  // namespace
}  // namespace velmar
