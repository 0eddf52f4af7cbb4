// The default's erase in fake time: a lost erase exchange is sent again sooner than the
// protocol's 5 s, only in the default and only to a device that shows it is idle (it answers a
// version request beside the erase), and the stream waits for every copy's answer first, so a
// device still erasing a copy never holds or wipes the stream's frames; a copy that lands
// later all the same never leaves a run that says it verified.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "image/image_reader.h"
#include "tests/support/test_support.h"
#include "tests/upgrade/fake_time.h"
#include "tests/upgrade/scripted_device.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using test::Bytes;
using test::ScriptedDevice;
using Lines = std::vector<std::string>;

// `rows` 16-byte records going up from 0x9D000000, eleven to a frame, then the end of file.
Lines Release(int rows) {
  Lines lines = {test::LinearAddress(0x1D00)};
  for (int row = 0; row < rows; ++row) {
    Bytes data(16);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(row * 7 + i);
    lines.push_back(test::Record(0x00, static_cast<uint16_t>(row * 16), data));
  }
  lines.push_back(":00000001FF");
  return lines;
}

class NoOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view) override {}
  void Progress(Step, uint32_t, uint32_t) override {}
};

// The command line's default, or --plain (the window's flow).
RunOptions Options(bool plain, uint32_t every = kDefaultCheckpointEvery) {
  if (plain) return {};
  RunOptions options = test::DefaultFlow();
  options.checkpointEvery = every;
  return options;
}

UpgradeReport Upgrade(ScriptedDevice& device, test::PassClock& clock, const Lines& lines,
                      const RunOptions& options) {
  device.restMs = 0;
  device.clock = &clock;
  const test::TestRows rows(lines);
  CLoaderEngine engine(rows.Table(), clock, device);
  NoOutput output;
  CUpgradeRunner runner(engine, output, options, clock.Time());
  std::atomic<bool> interrupt{false};
  return runner.Run(0x7F000001, kDefaultPort, interrupt);
}

TEST(EarlyErase, TheCopyWaitsTwentyVersionAnswersAndNeverLessThanHalfASecond) {
  const struct {
    uint64_t versionMs;
    Tries erase;
    uint16_t earlyMs;
  } cases[] = {
      {0, {3, 5000}, 500},  {1, {3, 5000}, 500},    {25, {3, 5000}, 500},
      {40, {3, 5000}, 800}, {249, {3, 5000}, 4980}, {250, {3, 5000}, 0},  // not sooner
      {100, {3, 1000}, 0},  // a delay below the copy's wait: the fixed tries
  };
  for (const auto& c : cases)
    EXPECT_EQ(EarlyEraseMs(c.versionMs, c.erase), c.earlyMs) << c.versionMs;
}

// A fast device that lost the erase or its answer: the default asks its version after half a
// second and, answered, sends the erase again at once, the stream starting on its answer;
// --plain waits the protocol's 5 s, as the window does.
TEST(EarlyErase, ALostEraseExchangeIsSentAgainSoonerOnlyInTheDefault) {
  const struct {
    const char* name;
    bool plain;
    std::set<int> lost, answerLost;
    int sends;
    double atLeastS, belowS;
  } cases[] = {
      {"nothing lost", false, {}, {}, 1, 0, 1.0},
      // The version request beside it is answered at once: the device is idle, the copy goes.
      {"the erase lost", false, {1}, {}, 2, 0.5, 1.5},
      {"its answer lost", false, {}, {1}, 2, 0.5, 1.5},
      {"the erase lost, --plain", true, {1}, {}, 2, 5.0, 6.0},
      {"its answer lost, --plain", true, {}, {1}, 2, 5.0, 6.0},
  };
  const Lines lines = Release(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PassClock clock;
    ScriptedDevice device;
    device.dropErase = c.lost;
    device.dropEraseAnswer = c.answerLost;
    const UpgradeReport report = Upgrade(device, clock, lines, Options(c.plain));
    EXPECT_EQ(report.outcome, Outcome::Verified);
    EXPECT_EQ(device.Sends(CMD_ERASE), c.sends);
    EXPECT_EQ(device.ErasesAfterProgram(), 0);
    EXPECT_EQ(device.Sends(CMD_PROGRAM), 10) << "every frame once";
    EXPECT_EQ(test::FlashDiff(device.Flash(), test::ExpectedFlash(test::TestRows(lines).Table())),
              "");
    EXPECT_GE(report.totalSeconds, c.atLeastS);
    EXPECT_LT(report.totalSeconds, c.belowS);
  }
}

// A device busy erasing for 2 s answers the version request beside the erase only after the
// erase: it gets no copy. Its answer lost, the version request's answer shows it idle, and the
// erase goes once more, so the stream's first frame goes out after that second answer, or once
// it is overdue; no frame waits behind an erase nor is wiped by one.
TEST(EarlyErase, ASlowEraseGetsACopyOnlyOnceTheDeviceIsIdle) {
  const struct {
    const char* name;
    std::set<int> answerLost;
    int sends;
    double atLeastS, belowS;
  } cases[] = {
      {"answered", {}, 1, 2.0, 3.0},
      {"its answer lost", {1}, 2, 4.0, 5.0},
      // The copy's answer lost too: the protocol's resend, 5 s after the first send.
      {"both answers lost", {1, 2}, 3, 7.0, 8.0},
  };
  const Lines lines = Release(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PassClock clock;
    ScriptedDevice device;
    device.eraseMs = 2000;
    device.dropEraseAnswer = c.answerLost;
    const UpgradeReport report = Upgrade(device, clock, lines, Options(false));
    EXPECT_EQ(report.outcome, Outcome::Verified);
    EXPECT_EQ(device.Sends(CMD_ERASE), c.sends);
    EXPECT_EQ(device.Erases(), c.sends);
    EXPECT_EQ(device.ErasesAfterProgram(), 0);
    EXPECT_EQ(device.Sends(CMD_PROGRAM), 10) << "no frame sent again behind an erase";
    EXPECT_EQ(test::FlashDiff(device.Flash(), test::ExpectedFlash(test::TestRows(lines).Table())),
              "");
    EXPECT_GE(report.totalSeconds, c.atLeastS);
    EXPECT_LT(report.totalSeconds, c.belowS);
  }
}

// The first erase held on its way until frames of the stream have come: it wipes them. The
// checks see it; a run that says it verified holds the whole release, and one whose wiped
// frames a matched checkpoint had already covered ends failed.
TEST(EarlyErase, AnEraseThatLandsAfterTheStreamsFirstFramesNeverEndsVerifiedWrongly) {
  const struct {
    const char* name;
    int landsAfterFrames;
    bool mayVerify;
  } cases[] = {
      {"before the first checkpoint", 3, true},
      {"after checkpoints matched", 20, false},
  };
  const Lines lines = Release(440);
  const auto release = test::ExpectedFlash(test::TestRows(lines).Table());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PassClock clock;
    ScriptedDevice device;
    device.eraseLandsAfterProgram = {{1, c.landsAfterFrames}};
    const UpgradeReport report = Upgrade(device, clock, lines, Options(false, 8));
    // The late copy landed mid-stream; a failed run's erase follows its final check.
    const bool failed = report.outcome == Outcome::VerificationFailed;
    EXPECT_EQ(device.Sends(CMD_ERASE), failed ? 3 : 2);
    EXPECT_EQ(device.ErasesAfterProgram(), failed ? 2 : 1);
    if (!c.mayVerify) {
      EXPECT_EQ(report.outcome, Outcome::VerificationFailed);
    }
    if (report.outcome == Outcome::Verified) {
      EXPECT_EQ(test::FlashDiff(device.Flash(), release), "");
    } else {
      EXPECT_EQ(device.Starts(), 0);
    }
  }
}

}  // namespace
}  // namespace velmar
