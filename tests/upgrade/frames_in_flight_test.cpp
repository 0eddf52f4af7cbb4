// Frames in flight, earned: the default sends more than one frame unanswered only where the
// device's checkpoints have matched, never past a frame that sets an address base, and goes
// back to one at a time for a device that cannot take more. Each run is judged on the device's
// flash, against devices that answer at once, lose frames, or take one frame at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "tests/support/test_support.h"
#include "tests/upgrade/fake_time.h"
#include "tests/upgrade/scripted_device.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using test::Bytes;
using Lines = std::vector<std::string>;

// 400 frames of 16-byte records going up from 0x9D000000, a second address base at 64 KiB
// (row 4097, in frame 372), the end of file.
Lines LongRelease() {
  Lines lines = {test::LinearAddress(0x1D00)};
  auto rows = [&](int count, int seed) {
    for (int row = 0; row < count; ++row) {
      Bytes data(16);
      for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(row * 7 + i * 3 + seed);
      lines.push_back(test::Record(0x00, static_cast<uint16_t>(row * 16), data));
    }
  };
  rows(4096, 0);
  lines.push_back(test::LinearAddress(0x1D01));
  rows(300, 1);
  lines.push_back(":00000001FF");
  return lines;
}
constexpr int kFrames = 400;

// Whether a frame's records set an address base (or end the file): what frames after it mean
// depends on the device having taken it.
bool SetsABase(const Bytes& payload) {
  for (size_t at = 0; at + 4 < payload.size(); at += 5u + payload[at])
    if (payload[at + 3] != 0x00) return true;
  return false;
}

class NullOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view) override {}
  void Progress(Step, uint32_t, uint32_t) override {}
};

struct Case {
  const char* name;
  bool oneFrameAtATime = false;
  std::set<int> drop = {};
  std::set<int> duplicate = {};
  uint32_t widestAtLeast = 1, widestAtMost = CLoaderEngine::kMaxWindow;
  int sendsAtMost = kFrames;  // program datagrams in all
};

TEST(FramesInFlight, EarnedFromTheDeviceAndJudgedOnItsFlash) {
  const Case cases[] = {
      // Every checkpoint matches: the window grows to its most, each frame goes out once.
      {"keeps up", false, {}, {}, CLoaderEngine::kMaxWindow, CLoaderEngine::kMaxWindow, kFrames},
      // Frames lost in flight, one of them the base frame's neighbour, and answers duplicated
      // (a hole the counted answers cannot see): the checks find them.
      {"loses frames in flight", false, {150, 151, 230, 371}, {}, 2, 16, kFrames + 80},
      {"duplicated answers in flight", false, {231}, {140, 229}, 2, 16, kFrames + 80},
      // A device with one receive buffer: tried a few times a run, a few frames each.
      {"takes one frame at a time", true, {}, {}, 2, 2, kFrames + 40},
  };
  const Lines lines = LongRelease();
  const test::TestRows rows(lines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PassClock clock;
    test::ScriptedDevice device;
    device.restMs = 0;
    device.oneFrameAtATime = c.oneFrameAtATime;
    device.dropProgram = c.drop;
    device.duplicateAnswer = c.duplicate;
    CLoaderEngine engine(rows.Table(), clock, device);
    NullOutput output;
    CUpgradeRunner runner(engine, output, test::DefaultFlow(), clock.Time());
    std::atomic<bool> interrupt{false};
    const UpgradeReport report = runner.Run(0x7F000001, kDefaultPort, interrupt);
    EXPECT_EQ(report.outcome, Outcome::Verified);
    EXPECT_EQ(test::FlashDiff(device.Flash(), test::ExpectedFlash(rows.Table())), "");
    EXPECT_EQ(device.Starts(), 1);
    EXPECT_GE(report.framesInFlight, c.widestAtLeast);
    EXPECT_LE(report.framesInFlight, c.widestAtMost);
    EXPECT_LE(device.Sends(CMD_PROGRAM), c.sendsAtMost);
    EXPECT_GE(device.Sends(CMD_PROGRAM), kFrames);
    // A frame that sets a base came with no answer unread, and so did the frame after it: it
    // went out only once the base frame's own answer was in.
    if (!c.duplicate.empty()) continue;
    const std::vector<Bytes> payloads = device.ProgramPayloads();
    const std::vector<int> inFlight = device.InFlightAtArrival();
    for (size_t i = 0; i + 1 < payloads.size(); ++i) {
      if (!SetsABase(payloads[i])) continue;
      EXPECT_EQ(inFlight[i], 0) << "program datagram " << i + 1;
      EXPECT_EQ(inFlight[i + 1], 0) << "program datagram " << i + 2;
    }
  }
}

}  // namespace
}  // namespace velmar
