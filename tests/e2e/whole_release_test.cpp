// "Verified" only for a device that holds the whole release: the judge itself, and a table of
// device behaviours under which the command line's checkpoints, resume and file checks once
// reported success for a device that did not hold the release, or failed one that did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "image/image_reader.h"
#include "link/udp_link.h"
#include "tests/support/release_judge.h"
#include "tests/support/release_lines.h"
#include "tests/support/test_support.h"
#include "tools/sim/bootloader_sim.h"
#include "tools/sim/program_payload.h"
#include "upgrade/upgrade_runner.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmar {
namespace {

using std::chrono::steady_clock;
using test::Bytes;
using test::ConfigurationBaseRow;
using test::kRowsPerFrame;
using test::Lines;
using test::ReleaseLines;
using test::ReleaseWithALastFrameOfConfigurationOnly;
using test::RowBytes;

// Writes what rows [0, end) write at addresses `keep` accepts, as an earlier upgrade left it.
void Preload(
    sim::CBootloaderSim& device, const Lines& lines, size_t end,
    const std::function<bool(uint32_t)>& keep = [](uint32_t) { return true; }) {
  sim::CProgramPayload walker;
  for (size_t r = 0; r < end; ++r) {
    walker.Apply(RowBytes(lines[r]), [&](uint32_t address, std::span<const uint8_t> data) {
      for (size_t i = 0; i < data.size(); ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (keep(at)) device.WriteFlash(at, data.subspan(i, 1));
      }
    });
  }
}

bool InConfigurationArea(uint32_t address) {
  return (address & sim::kPhysicalMask) >= sim::kConfigFlashBase;
}

// The CRC time per KiB that makes the device take `ms` over the release's image range.
double CrcMsPerKibFor(double ms) {
  CImageReader reader(ReleaseTable());
  ImageRange range;
  reader.ComputeImageRange(range.start, range.length, range.crc);
  return ms * 1024.0 / range.length;
}

class CountingReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override { ADD_FAILURE() << text; }
};

class LogOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view line) override { log.emplace_back(line); }
  void Progress(Step, uint32_t, uint32_t) override {}
  Lines log;
};

struct DeviceCase {
  const char* name;
  Lines (*release)();                                             // what the program streams
  std::function<void(sim::SimOptions&)> device;                   // how the device behaves
  std::function<void(sim::CBootloaderSim&, const Lines&)> holds;  // its flash before the run
  uint32_t checkpointEvery;
  bool resume;
  Outcome outcome;        // the right outcome
  bool fullUpgrade;       // erased first and every frame sent
  bool adaptive = false;  // the command line's default: resends timed from answers, fallback
};

struct CaseRun {
  UpgradeReport report;
  Lines log;
  sim::SimStats stats;
  std::string held;  // the judge's verdict on the device after the run
  uint32_t frames = 0;
  double seconds = 0;
};

CaseRun RunCase(const DeviceCase& c) {
  const Lines lines = c.release();
  const test::TestRows rows(lines);
  sim::SimOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  if (c.device) c.device(options);
  sim::CBootloaderSim device(options);
  EXPECT_TRUE(device.Start());
  if (c.holds) c.holds(device, lines);

  CountingReporter reporter;
  CUdpLink link(reporter);
  CLoaderEngine engine(rows.Table(), SystemClock(), link);
  LogOutput output;
  RunOptions settings;
  settings.checkpointEvery = c.checkpointEvery;
  settings.resume = c.resume;
  if (c.adaptive) {
    settings.adaptive = kAdaptiveResend;
    settings.earnDepartures = true;
  }
  CUpgradeRunner runner(engine, output, settings);
  CaseRun run;
  run.report = test::Watched(std::chrono::seconds(110), run.seconds, [&](const auto& interrupt) {
    return runner.Run(0x7F000001, device.Port(), interrupt);
  });
  if (run.report.outcome == Outcome::Verified) device.WaitForAppStarted(std::chrono::seconds(2));
  device.Stop();
  run.log = output.log;
  run.stats = device.Stats();
  // The start is sent once and never answered: one the simulator's incoming loss took is the
  // network's, and no program can know of it (the soak's judge counts it so too).
  const uint64_t starts =
      run.stats.runAppCount == 0 && run.stats.faults.lostStarts > 0 ? 1 : run.stats.runAppCount;
  run.held =
      test::WholeReleaseHeld(test::FlashOf(device), starts, test::ExpectedFlash(rows.Table()));
  run.frames = static_cast<uint32_t>((lines.size() + kRowsPerFrame - 1) / kRowsPerFrame);
  return run;
}

void PrintTo(const DeviceCase& c, std::ostream* out) {
  *out << c.name;
}

class DeviceBehaviour : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceBehaviour, EndsAsTheDeviceDeserves) {
  const DeviceCase& c = GetParam();
  const CaseRun run = RunCase(c);
  std::string log;
  for (const std::string& line : run.log) log += line + "\n";
  SCOPED_TRACE(log);
  ASSERT_NE(run.report.outcome, Outcome::Interrupted) << "still running after 110 s";
  // Exit codes name the outcomes: 0 verified, 1 no response, 2 verification failed.
  EXPECT_EQ(ExitCode(run.report.outcome), ExitCode(c.outcome))
      << "ended at " << StepName(run.report.failedAt);
  if (c.outcome == Outcome::Verified) {
    EXPECT_EQ(run.held, "");
  } else {
    EXPECT_STREQ(StepName(run.report.failedAt), StepName(Step::Programming));
    EXPECT_EQ(run.stats.runAppCount, 0u);
    EXPECT_NE(run.held, "");
  }
  if (c.fullUpgrade) {
    EXPECT_GE(run.stats.framesByCommand[CMD_ERASE], 1u);
    EXPECT_GE(run.stats.framesByCommand[CMD_PROGRAM], run.frames);
  }
  // A stream that ended early never says it was completed.
  if (c.outcome != Outcome::Verified) {
    for (const std::string& line : run.log) EXPECT_NE(line, "  Programming completed");
  }
}

// A device whose CRC answers come `ms` after the request, without keeping it busy.
auto CrcAnswersAfter(uint32_t ms) {
  return [ms](sim::SimOptions& o) {
    o.latencyMs = ms;
    o.latencyOnly = CMD_READ_CRC;
  };
}

INSTANTIATE_TEST_SUITE_P(
    WholeRelease, DeviceBehaviour,
    ::testing::Values(
        // The runner's outcomes that hold today, as the baseline the others are judged by.
        DeviceCase{"CleanWithCheckpoints", ReleaseLines, nullptr, nullptr, 256, false,
                   Outcome::Verified, true},
        DeviceCase{"SlowDeviceWithoutCheckpoints", ReleaseLines,
                   [](sim::SimOptions& o) {
                     o.crcMsPerKib = CrcMsPerKibFor(1200);
                     o.writeMs = 0.5;
                   },
                   nullptr, 0, false, Outcome::Verified, true},
        DeviceCase{"ConfigurationFrameNeverArrivesWithoutCheckpoints",
                   ReleaseWithALastFrameOfConfigurationOnly,
                   [](sim::SimOptions& o) { o.ignoreFrameWriting = 0x9FC0FFC0; }, nullptr, 0, false,
                   Outcome::NoResponse, false},
        // 2: with checkpoints, the range CRC matches after the configuration-only frame's tries
        // run out, and the match is taken for the frame: verified, configuration erased.
        DeviceCase{"ConfigurationFrameNeverArrives", ReleaseWithALastFrameOfConfigurationOnly,
                   [](sim::SimOptions& o) { o.ignoreFrameWriting = 0x9FC0FFC0; }, nullptr, 64,
                   false, Outcome::NoResponse, false},
        // 3: the resume point is found past the last frame, whose configuration records the
        // device never took; nothing is sent and the configuration stays erased.
        DeviceCase{"ResumeWithTheLastFramesConfigurationMissing", ReleaseLines, nullptr,
                   [](sim::CBootloaderSim& device, const Lines& lines) {
                     Preload(device, lines, lines.size(),
                             [](uint32_t a) { return !InConfigurationArea(a); });
                   },
                   0, true, Outcome::Verified, false},
        // 4: a hole after the last checkpoint (an answer sent twice runs the stream one frame
        // ahead, the frame after it is lost), with CRC answers that come after 1.1 s and again
        // 1.4 s later: a stale answer from before the repair is taken for the final one, and
        // a device that holds the release is erased.
        DeviceCase{"LateCheckpointAnswerAfterARepair", ReleaseLines,
                   [](sim::SimOptions& o) {
                     CrcAnswersAfter(1100)(o);
                     o.duplicate = 1.0;
                     o.duplicateOnly = CMD_READ_CRC;
                     o.duplicateGapMs = 1400;
                     o.duplicateProgram = {2401};
                     o.loseProgram = {2402};
                   },
                   nullptr, 2400, false, Outcome::Verified, true},
        // 5: CRC answers in 1.2 s, within the 5 s the device is given: the checkpoints' 1 s
        // resends make every late answer mismatch the next check, until the jumps run out.
        DeviceCase{"CrcAnswersInOnePointTwoSeconds", ReleaseLines, CrcAnswersAfter(1200), nullptr,
                   64, false, Outcome::Verified, true},
        DeviceCase{"SlowDeviceWithCheckpoints", ReleaseLines,
                   [](sim::SimOptions& o) {
                     o.crcMsPerKib = CrcMsPerKibFor(1200);
                     o.writeMs = 0.5;
                   },
                   nullptr, 256, false, Outcome::Verified, true},
        // 6: other firmware in the second half of the resume frame's span: the erased-tail
        // check starts past that frame, so the resume writes over old bytes and gives up.
        DeviceCase{"ResumeOverOtherFirmwareInsideTheResumeFrame", ReleaseLines, nullptr,
                   [](sim::CBootloaderSim& device, const Lines& lines) {
                     constexpr size_t kFrame = 1200;
                     Preload(device, lines, kFrame * kRowsPerFrame);
                     // Old bytes under the last six records of frame 1200, unlike the release.
                     const test::DeviceFlash& release = test::ReleaseFlash();
                     sim::CProgramPayload walker;
                     for (size_t r = 0; r < (kFrame + 1) * kRowsPerFrame; ++r) {
                       walker.Apply(RowBytes(lines[r]),
                                    [&](uint32_t address, std::span<const uint8_t> data) {
                                      if (r < kFrame * kRowsPerFrame + 5) return;
                                      const uint32_t offset =
                                          (address & sim::kPhysicalMask) - sim::kProgramFlashBase;
                                      Bytes old(data.size());
                                      for (size_t i = 0; i < old.size(); ++i)
                                        old[i] = static_cast<uint8_t>(~release.program[offset + i]);
                                      device.WriteFlash(address, old);
                                    });
                     }
                   },
                   0, true, Outcome::Verified, true},
        // The command line's default on a poor network: resends timed from the answers run
        // the stream ahead of the device now and then; the checkpoints find what that hides.
        DeviceCase{"DefaultFlowFivePercentLossEachWay", ReleaseLines,
                   [](sim::SimOptions& o) {
                     o.lossIn = o.lossOut = 0.05;
                     o.seed = 7;
                   },
                   nullptr, kDefaultCheckpointEvery, false, Outcome::Verified, true, true},
        DeviceCase{"DefaultFlowLossDuplicatesCorruptionJitter", ReleaseLines,
                   [](sim::SimOptions& o) {
                     // Lighter than the benchmark's mix (2 % loss, 30 ms), which takes a
                     // minute or more: too long for a test.
                     o.lossIn = o.lossOut = 0.01;
                     o.duplicate = 0.02;
                     o.corrupt = 0.01;
                     o.jitterMs = 10;
                     o.seed = 11;
                   },
                   nullptr, kDefaultCheckpointEvery, false, Outcome::Verified, true, true},
        // The frame of configuration words is lost, with its resends, and a late copy of the
        // answer to the frame before it stands in for its own: no CRC of the range sees the
        // words, so the default, on a device that answers any range, asks theirs.
        DeviceCase{"DefaultFlowAsksTheConfigurationWordsALateAnswerStoodInFor",
                   ReleaseWithALastFrameOfConfigurationOnly,
                   [](sim::SimOptions& o) {
                     const auto frames = static_cast<uint64_t>(
                         (ReleaseWithALastFrameOfConfigurationOnly().size() + kRowsPerFrame - 1) /
                         kRowsPerFrame);
                     o.duplicateProgram = {frames - 1};
                     o.duplicateGapMs = 250;
                     // Its first send and the timed resends before the copy comes (5 ms at
                     // first, doubled each time).
                     o.loseProgram = {frames,     frames + 1, frames + 2,
                                      frames + 3, frames + 4, frames + 5};
                   },
                   nullptr, kDefaultCheckpointEvery, false, Outcome::Verified, true, true},
        // No loss, so frames go out several unanswered at a time, while answers come twice
        // now and then (a hole the counted answers cannot see) and late now and then.
        DeviceCase{"DefaultFlowFramesInFlightWithAnswersTwiceAndLate", ReleaseLines,
                   [](sim::SimOptions& o) {
                     o.duplicate = 0.01;
                     o.late = 0.01;
                     o.lateMs = 20;
                     o.seed = 13;
                   },
                   nullptr, kDefaultCheckpointEvery, false, Outcome::Verified, true, true},
        DeviceCase{"DefaultFlowPowerSave", ReleaseLines,
                   [](sim::SimOptions& o) {
                     o.late = 0.03;
                     o.seed = 5;
                   },
                   nullptr, kDefaultCheckpointEvery, false, Outcome::Verified, true, true},
        // A slow device (the range's CRC in 2 s, each span's in tens of ms, frames written in
        // 0.5 ms) that also answers late now and then and twice now and then: the timed
        // resends meet answers held up behind a CRC, and copies of them.
        DeviceCase{"DefaultFlowSlowDeviceAnsweringLateAndTwice", ReleaseLines,
                   [](sim::SimOptions& o) {
                     o.crcMsPerKib = CrcMsPerKibFor(2000);
                     o.writeMs = 0.5;
                     o.late = 0.03;
                     o.duplicate = 0.02;
                     o.seed = 3;
                   },
                   nullptr, kDefaultCheckpointEvery, false, Outcome::Verified, true, true}),
    [](const auto& param) { return std::string(param.param.name); });

// The judge sees the configuration area, the 5 MiB outside the range, and the starts.
TEST(WholeReleaseJudge, SeesTheConfigurationAreaTheWholeWindowAndTheStarts) {
  const test::DeviceFlash& release = test::ReleaseFlash();
  // The program area is the program's own image of the release; the configuration is written.
  EXPECT_TRUE(release.program == test::ReleaseImage());
  EXPECT_TRUE(std::any_of(release.config.begin(), release.config.end(),
                          [](uint8_t b) { return b != 0xFF; }));

  const Lines lines = ReleaseLines();
  sim::SimOptions options;
  sim::CBootloaderSim all(options);
  Preload(all, lines, lines.size());
  EXPECT_EQ(test::WholeReleaseHeld(test::FlashOf(all), 1), "");
  EXPECT_NE(test::WholeReleaseHeld(test::FlashOf(all), 0).find("started 0 times"),
            std::string::npos);
  EXPECT_NE(test::WholeReleaseHeld(test::FlashOf(all), 2).find("started 2 times"),
            std::string::npos);

  sim::CBootloaderSim noConfiguration(options);
  Preload(noConfiguration, lines, lines.size(), [](uint32_t a) { return !InConfigurationArea(a); });
  const std::string config = test::FlashDiff(test::FlashOf(noConfiguration));
  EXPECT_EQ(config.rfind("configuration area differs", 0), 0u) << config;

  // A byte past the image range, inside the 5 MiB window: a CRC of the range cannot see it.
  sim::CBootloaderSim pastTheRange(options);
  Preload(pastTheRange, lines, lines.size());
  const Bytes stray = {0x00};
  pastTheRange.WriteFlash(0x9D4FFFFF, stray);
  EXPECT_EQ(test::FlashDiff(test::FlashOf(pastTheRange)),
            "program flash differs in 1 bytes, first at 0x9D4FFFFF (0x00, not 0xFF)");
}

#if defined(VELMAR_UPGRADE_BINARY) && !defined(_WIN32)
// A firmware file that cannot be a whole release is refused before anything is sent: a file
// cut short would be programmed and verified, and one of configuration words only would
// "verify" a CRC of 0 bytes and start erased flash.
TEST(WholeReleaseFile, AFileThatCannotBeAWholeReleaseIsRefusedWithNothingSent) {
  Lines hex;
  {
    std::ifstream in(VELMAR_RELEASE_HEX_FILE);
    for (std::string line; std::getline(in, line);) hex.push_back(line);
  }
  const size_t base = ConfigurationBaseRow(hex);
  ASSERT_LT(base, hex.size());
  struct Case {
    const char* name;
    Lines lines;
  };
  const Case cases[] = {
      {"cut short", Lines(hex.begin(), hex.begin() + 20000)},
      {"configuration only", Lines(hex.begin() + static_cast<ptrdiff_t>(base), hex.end())},
  };
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmar-whole-release-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "firmware.hex";
    {
      std::ofstream out(path);
      for (const std::string& line : c.lines) out << line << "\n";
    }
    sim::SimOptions options;
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    sim::CBootloaderSim device(options);
    ASSERT_TRUE(device.Start());
    const std::string command = std::string(VELMAR_UPGRADE_BINARY) +
                                " --address 127.0.0.1 --port " + std::to_string(device.Port()) +
                                " --hex " + path.string() + " --quiet >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    device.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 64);
    EXPECT_EQ(device.Stats().datagramsIn, 0u);
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace velmar
