// --checkpoint and --resume through the command-line runner, with the engine's real worker
// talking to a scripted device: the simulator's flash model and record walker behind a fake
// transport, with faults placed by the program frame they hit, in fake time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "image/image_reader.h"
#include "link/crc16.h"
#include "tests/support/test_support.h"
#include "tests/upgrade/fake_time.h"
#include "tests/upgrade/scripted_device.h"
#include "upgrade/stream_layout.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using test::Bytes;
using test::RowBytes;
using test::ScriptedDevice;

// 30 frames: a base record, 327 data records of 16 bytes going up, a second base record at row
// 150, the end of file. Descending puts the second half below the first.
std::vector<std::string> Release(bool descending = false) {
  std::vector<std::string> lines = {test::LinearAddress(descending ? 0x1d01 : 0x1d00)};
  uint16_t address = 0;
  for (int row = 1; row < 328; ++row) {
    if (row == 150) {
      lines.push_back(test::LinearAddress(descending ? 0x1d00 : 0x1d01));
      address = 0;
      continue;
    }
    Bytes data(16);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(row * 7 + i * 13);
    lines.push_back(test::Record(0x00, address, data));
    address = static_cast<uint16_t>(address + 16);
  }
  lines.push_back(":00000001FF");
  return lines;
}
constexpr uint32_t kFrames = 30;

class LogOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view line) override { log.emplace_back(line); }
  void Progress(Step, uint32_t, uint32_t) override {}
  bool Has(std::string_view part) const { return Count(part) > 0; }
  int Count(std::string_view part) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::vector<std::string> log;
};

struct Outcomes {
  UpgradeReport report;
  LogOutput output;
  test::DeviceFlash expected;  // the release written once over erased flash
};

// In fake time, moved on by the worker's passes: a worker held off the CPU never sees a resend
// fall due before it took the answer, so no resend nobody scripted shifts which datagram the
// script drops. The scripted device answers at once, so the waits can be short.
Outcomes Upgrade(RecordTable table, ScriptedDevice& device, RunOptions options) {
  options.retry.programFrame = {3, 300};
  options.retry.checkpointCrc = {3, 200};
  options.retry.crcRequest = {3, 200};
  test::PassClock clock;
  device.restMs = 0;
  CLoaderEngine engine(table, clock, device);
  Outcomes run;
  CUpgradeRunner runner(engine, run.output, options, clock.Time());
  std::atomic<bool> interrupt{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !interrupt; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupt = true;
  });
  run.report = runner.Run(0x7F000001, 6234, interrupt);
  interrupt = true;
  watchdog.join();
  run.expected = test::ExpectedFlash(table);
  return run;
}

Outcomes Upgrade(const std::vector<std::string>& lines, ScriptedDevice& device,
                 RunOptions options) {
  const test::TestRows rows(lines);
  return Upgrade(rows.Table(), device, options);
}

struct CheckpointCase {
  const char* name;
  uint32_t every;
  std::set<int> drop, duplicate;
  Outcome outcome;
  int jumpsBack;  // -1: at least one
};

class CheckpointTest : public ::testing::TestWithParam<CheckpointCase> {};

TEST_P(CheckpointTest, OutcomeAndFlashAgree) {
  const CheckpointCase& c = GetParam();
  ScriptedDevice device;
  device.dropProgram = c.drop;
  device.duplicateAnswer = c.duplicate;
  RunOptions options;
  options.checkpointEvery = c.every;
  const Outcomes run = Upgrade(Release(), device, options);
  EXPECT_EQ(run.report.outcome, c.outcome);
  if (c.jumpsBack < 0)
    EXPECT_GT(run.report.jumpsBack, 0u);
  else
    EXPECT_EQ(run.report.jumpsBack, static_cast<uint32_t>(c.jumpsBack));
  EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected).empty(), c.outcome == Outcome::Verified);
  EXPECT_EQ(device.Starts(), c.outcome == Outcome::Verified ? 1 : 0);
  if (c.every > 0) {
    EXPECT_TRUE(run.output.Has("  Checkpoints: "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckpointTest,
    ::testing::Values(
        // The hole: a duplicated answer runs the stream one frame ahead, and the frame lost
        // after it is never sent again. Without checkpoints only the final CRC sees it.
        // (Datagram n is frame n - 1 until something is sent again.)
        CheckpointCase{"HoleWithoutCheckpoints", 0, {7}, {5}, Outcome::VerificationFailed, 0},
        CheckpointCase{"HoleFoundAndResent", 4, {7}, {5}, Outcome::Verified, 1},
        CheckpointCase{"HoleInTheLastWindow", 8, {28}, {26}, Outcome::Verified, 1},
        CheckpointCase{"HoleRightAfterACheckpoint", 4, {11}, {9}, Outcome::Verified, 1},
        // A duplicated answer just before a checkpoint arrives while the stream is paused.
        CheckpointCase{"DuplicateAbsorbedByAPause", 4, {7}, {3}, Outcome::Verified, 0},
        // Two holes in one window, and the repair itself hit by another.
        CheckpointCase{"HolesInARow", 8, {6, 12, 20}, {2, 4, 15}, Outcome::Verified, -1},
        // A frame lost three times: its tries run out, the CRC says it is missing.
        CheckpointCase{"UnansweredFrame", 4, {6, 7, 8}, {}, Outcome::Verified, 1},
        // Its answers lost instead would be the same to the host; a resend alone is no hole.
        CheckpointCase{"ResendWithoutHole", 4, {6}, {}, Outcome::Verified, 0},
        // A resend while the window is sent again: the repair is checked at the high-water
        // mark, not at the resend, where the frames after it are still to come.
        CheckpointCase{"ResendWhileRepairing", 4, {7, 10}, {5}, Outcome::Verified, 1}),
    [](const auto& param) { return param.param.name; });

TEST(Checkpoints, AMatchingCheckpointNeverSendsAFrameAgain) {
  ScriptedDevice device;
  RunOptions options;
  options.checkpointEvery = 4;
  const Outcomes run = Upgrade(Release(), device, options);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(device.Programs(), static_cast<int>(kFrames));
  EXPECT_EQ(run.report.counters.resends, 0u);
  EXPECT_EQ(run.report.jumpsBack, 0u);
  EXPECT_EQ(run.report.framesResent, 0u);
  // Before frames 4, 8, ..., 28, and at the end.
  EXPECT_EQ(run.report.checkpoints, 8u);
  // Those checks and the final one.
  EXPECT_EQ(device.CrcRequests(), 9);
}

// A cell that never takes its bits: every checkpoint after it differs. The jumps back stop at
// the bound, and the failure is the one the default flow reports.
TEST(Checkpoints, AWindowThatNeverMatchesStopsAtTheBound) {
  ScriptedDevice device;
  device.neverWrites = {sim::kProgramFlashBase + 10 * 11 * 16 + 5};  // inside frame 10
  RunOptions options;
  options.checkpointEvery = 4;
  const Outcomes run = Upgrade(Release(), device, options);
  EXPECT_EQ(run.report.outcome, Outcome::VerificationFailed);
  EXPECT_EQ(run.report.jumpsBack, CCheckpointPolicy::kJumpsPerWindow);
  EXPECT_TRUE(run.output.Has("jumps back: the checkpoints give up"));
  EXPECT_EQ(device.Starts(), 0);
  // Frames 0 to 11 once; the search finds frame 10, which goes out alone three times again,
  // each time after the base record in force; nothing past them.
  EXPECT_EQ(device.Programs(), 12 + 3 * (1 + 1));
  // A stream given up was not completed; a mismatch that may be a late checkpoint answer is
  // drained and asked once more, twice in all, before the erase.
  EXPECT_FALSE(run.output.Has("Programming completed"));
  EXPECT_EQ(device.CrcRequests(), static_cast<int>(run.report.checkpoints + 2));
  EXPECT_EQ(run.output.Count("may answer an earlier request: asking again"), 1);
  EXPECT_EQ(device.Erases(), 2);
}

// A device that answered checkpoints and then answers no CRC request has stopped working, not
// lost a frame: the run ends there, and no frame goes out again as in the window's flow.
TEST(Checkpoints, ADeviceThatStopsAnsweringCrcRequestsIsNotStreamedAgain) {
  ScriptedDevice device;
  device.lastAnsweredCrcRequest = 2;  // the checkpoints before frames 4 and 8
  RunOptions options;
  options.checkpointEvery = 4;
  const Outcomes run = Upgrade(Release(), device, options);
  EXPECT_EQ(run.report.outcome, Outcome::NoResponse);
  EXPECT_EQ(device.Programs(), 12) << "frames sent after the checkpoints went unanswered";
  EXPECT_GT(device.CrcRequests(), 2) << "the third checkpoint was asked, and again";
  EXPECT_EQ(device.Erases(), 1);
  EXPECT_EQ(device.Starts(), 0);
  EXPECT_FALSE(run.output.Has("the window's flow follows"));
}

// A checkpoint's request lost once leaves its copy's answer to come; when a later check is
// answered with that copy's value, the later check's own answer may have been lost with it:
// the request goes out again rather than waiting for an answer that may never come.
TEST(Checkpoints, AnAnswerReadAsALateCopyLeavesTheCheckAskedAgainNotWaitingForever) {
  ScriptedDevice device;
  device.dropCrcRequest = {1};        // the first checkpoint's first try
  device.answerAsRequest = {{3, 2}};  // the second checkpoint answered as the first was
  RunOptions options;
  options.checkpointEvery = 4;
  const Outcomes run = Upgrade(Release(), device, options);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
  EXPECT_EQ(device.Starts(), 1);
  EXPECT_EQ(run.report.jumpsBack, 0u) << "the copy was not taken for a difference";
}

// A release that goes down cannot use the layout's CRCs: the policy keeps a shadow instead.
TEST(Checkpoints, AReleaseThatGoesDownIsCheckedAgainstAShadow) {
  ScriptedDevice device;
  device.dropProgram = {7};
  device.duplicateAnswer = {5};
  RunOptions options;
  options.checkpointEvery = 4;
  const Outcomes run = Upgrade(Release(true), device, options);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(run.report.jumpsBack, 1u);
  EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
}

// A checkpoint asks for what the frames since the last match wrote: all of them together sum
// each byte of the image about once, however many there are, and the final question the range.
TEST(SpanCheckpoints, AllCheckpointsTogetherSumTheImageAboutOnce) {
  struct Case {
    const char* name;
    bool release;  // the release (2403 frames), or the small one (30)
    uint32_t every;
    std::set<int> drop, duplicate;
    double mostPasses;  // the checkpoints' CRC work, in passes over the range
  };
  const test::TestRows small(Release());
  const Case cases[] = {
      {"small, clean", false, 4, {}, {}, 1.0},
      {"small, a hole found and resent", false, 4, {7}, {5}, 1.25},
      {"release, clean", true, 64, {}, {}, 1.0},
      {"release, two holes", true, 16, {300, 1500}, {298, 1490}, 1.05},
      {"release, a frame unanswered", true, 64, {700, 701, 702}, {}, 1.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordTable table = c.release ? ReleaseTable() : small.Table();
    const CStreamLayout layout(table);
    ScriptedDevice device;
    device.dropProgram = c.drop;
    device.duplicateAnswer = c.duplicate;
    RunOptions options;
    options.checkpointEvery = c.every;
    const Outcomes run = Upgrade(table, device, options);
    ASSERT_EQ(run.report.outcome, Outcome::Verified);
    EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
    EXPECT_EQ(device.Starts(), 1);
    if (!c.drop.empty()) {
      EXPECT_GT(run.report.counters.resends + run.report.jumpsBack, 0u);
    }
    // The last request is the final question, over the whole range; none before it is.
    std::vector<uint32_t> lengths = device.CrcLengths();
    ASSERT_EQ(lengths.size(), run.report.checkpoints + 1);
    EXPECT_EQ(lengths.back(), layout.Range().length);
    lengths.pop_back();
    uint64_t summed = 0;
    for (const uint32_t length : lengths) {
      if (c.release) {
        EXPECT_LT(length, layout.Range().length / 4);
      }
      summed += length;
    }
    EXPECT_LE(summed, c.mostPasses * layout.Range().length) << run.report.checkpoints;
    EXPECT_GE(summed, layout.Range().length / 2) << "every frame's bytes are checked";
  }
}

// A late answer to a span carries another range's CRC, so it equals the whole range's only by
// a coincidence; these stand in for one. A stream given up never verifies on such an answer:
// only a question asked after late answers had their time decides.
TEST(SpanCheckpoints, ALateAnswerEqualToTheImagesCrcNeverVerifiesAStreamGivenUp) {
  const test::TestRows rows(Release());
  const CStreamLayout layout(rows.Table());
  RunOptions options;
  options.checkpointEvery = 4;
  auto device = [] {
    auto d = std::make_unique<ScriptedDevice>();
    d->neverWrites = {sim::kProgramFlashBase + 10 * 11 * 16 + 5};  // inside frame 10
    return d;
  };
  const auto plain = device();
  const Outcomes first = Upgrade(rows.Table(), *plain, options);
  ASSERT_EQ(first.report.outcome, Outcome::VerificationFailed);
  // The last checkpoint's late copy comes just before the answer to the final question.
  const auto late = device();
  late->lateCrcCopy = {{static_cast<int>(first.report.checkpoints), layout.ImageCrc()}};
  const Outcomes run = Upgrade(rows.Table(), *late, options);
  EXPECT_EQ(run.report.outcome, Outcome::VerificationFailed);
  EXPECT_TRUE(run.output.Has("The Velmar's CRC matches, but may answer an earlier request"));
  EXPECT_EQ(late->Starts(), 0);
  EXPECT_NE(test::FlashDiff(late->Flash(), run.expected), "");
}

// A checkpoint whose span answer happens to match although the device lacks a frame lets the
// stream go on; the final question over the whole range still finds the gap, and nothing is
// started on it.
TEST(SpanCheckpoints, ACoincidenceAtACheckpointNeverMakesAWrongOutcome) {
  const test::TestRows rows(Release());
  const CStreamLayout layout(rows.Table());
  ScriptedDevice device;
  device.dropProgram = {7};
  device.duplicateAnswer = {5};  // frame 6 never arrives; the stream runs ahead past it
  // The second checkpoint, before frame 8, answers what a device holding frames 4 to 7 would.
  const CStreamLayout::Span span = layout.Written(4, 8);
  device.crcCoincidence = {{2, layout.PrefixSpanCrc(8, span.lo, span.hi)}};
  RunOptions options;
  options.checkpointEvery = 4;
  const Outcomes run = Upgrade(rows.Table(), device, options);
  EXPECT_EQ(run.report.outcome, Outcome::VerificationFailed);
  EXPECT_EQ(run.report.jumpsBack, 0u);
  EXPECT_EQ(device.Starts(), 0);
}

// The layout's CRC of the range as the first k frames leave it, against the range itself.
TEST(StreamLayout, PrefixRangeCrcIsTheCrcOfTheRangeTheFirstFramesLeave) {
  struct Case {
    RecordTable table;
    std::vector<uint32_t> frames;
  };
  const test::TestRows small(Release());
  const Case cases[] = {{small.Table(), {0, 1, 2, 13, 14, 15, 29, 30}},
                        {ReleaseTable(), {0, 1, 64, 1200, 2401, 2402, 2403}}};
  for (const Case& c : cases) {
    const CStreamLayout layout(c.table);
    ASSERT_TRUE(layout.Ascending());
    for (const uint32_t k : c.frames) {
      std::vector<uint8_t> flash(layout.Range().length, 0xFF);
      layout.Write(0, k, flash);
      EXPECT_EQ(layout.PrefixRangeCrc(k), test::ReferenceCrc16(flash)) << k;
    }
  }
}

struct ResumeCase {
  const char* name;
  size_t preloadRows;                   // rows an earlier upgrade wrote
  std::optional<uint32_t> resumeFrame;  // nothing: a full upgrade
  const char* logPart;
};

class ResumeTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeTest, SendsOnlyWhatIsMissingAndVerifies) {
  const ResumeCase& c = GetParam();
  const auto lines = Release();
  ScriptedDevice device;
  device.Preload(lines, c.preloadRows);
  RunOptions options;
  options.resume = true;
  const Outcomes run = Upgrade(lines, device, options);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
  EXPECT_EQ(run.report.resumeFrame, c.resumeFrame);
  EXPECT_TRUE(run.output.Has(c.logPart));
  // The range's first word, a binary search over 31 prefixes, and the check past the frame it
  // found to the flash window's end.
  EXPECT_LE(run.report.resumeRequests, 7u);
  if (c.resumeFrame) {
    EXPECT_EQ(device.Erases(), 0);
    // The base record in force, on its own, then the frames from the resume point.
    const bool sends = *c.resumeFrame < kFrames;
    EXPECT_EQ(device.Programs(), static_cast<int>(kFrames - *c.resumeFrame) + (sends ? 1 : 0));
    if (sends) {
      // row 150's from there on.
      EXPECT_EQ(device.FirstProgram(), RowBytes(lines[*c.resumeFrame * 11 > 150 ? 150 : 0]));
    }
  } else {
    EXPECT_EQ(device.Erases(), 1);
    EXPECT_EQ(device.Programs(), static_cast<int>(kFrames));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Held, ResumeTest,
    ::testing::Values(
        ResumeCase{"Nothing", 0, std::nullopt, "holds none of this firmware: a full upgrade"},
        ResumeCase{"FiveFrames", 55, 5, "Resuming at frame 5 of 30"},
        // The frame at the resume point half written: from there on the flash is not erased.
        ResumeCase{"HalfOfFrameFive", 59, std::nullopt,
                   "not erased from frame 5 on: a full upgrade"},
        ResumeCase{"OneRecordOfFrameZero", 2, std::nullopt, "holds none of this firmware"},
        ResumeCase{"AllButTheEnd", 319, 29, "Resuming at frame 29 of 30"},
        ResumeCase{"Everything", 329, 30, "Resuming at frame 30 of 30"}),
    [](const auto& param) { return param.param.name; });

// Past the frames it holds, the device's flash holds something else: writing over it would
// leave neither firmware, so the resume erases first.
TEST(Resume, DataPastTheHeldFramesMakesItAFullUpgrade) {
  const auto lines = Release();
  ScriptedDevice device;
  device.Preload(lines, 55);
  device.WriteAt(0x9D000000 + 20 * 11 * 16, {0x12, 0x34});
  RunOptions options;
  options.resume = true;
  const Outcomes run = Upgrade(lines, device, options);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_FALSE(run.report.resumeFrame);
  EXPECT_TRUE(run.output.Has("is not erased from frame 5 on: a full upgrade follows"));
  EXPECT_EQ(device.Erases(), 1);
  EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
}

// A resume is only for a device that answers a CRC of any range, over a tail erased to the
// flash window's end: else a full upgrade, never a failure or bytes left where no CRC of the
// image range looks.
TEST(Resume, ADeviceThatCannotBeSearchedOrHoldsMoreGetsAFullUpgrade) {
  const auto lines = Release();
  const test::TestRows rows(lines);
  const ImageRange range = ImageRangeOf(rows.Table());
  struct Case {
    const char* name;
    bool rangeOnly;     // answers a CRC of the image range only
    bool pastTheRange;  // holds a byte past the image range, inside the window
    const char* line;
  } cases[] = {
      {"answers the image range only", true, false,
       "did not answer a CRC of a small range: a full upgrade follows"},
      {"holds another firmware's byte past the range", false, true,
       "is not erased from frame 30 on: a full upgrade follows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    device.Preload(lines, lines.size());
    if (c.rangeOnly) device.crcOnlyLength = range.length;
    if (c.pastTheRange) device.WriteAt(range.start + range.length + 0x1000, {0x00});
    RunOptions options;
    options.resume = true;
    options.earnDepartures = true;
    const Outcomes run = Upgrade(lines, device, options);
    EXPECT_EQ(run.report.outcome, Outcome::Verified);
    EXPECT_FALSE(run.report.resumeFrame);
    EXPECT_TRUE(run.output.Has(c.line));
    EXPECT_EQ(device.Erases(), 1);
    EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
  }
}

TEST(Resume, AReleaseThatDoesNotGoUpFrameByFrameIsUpgradedInFull) {
  const auto lines = Release(true);
  ScriptedDevice device;
  device.Preload(lines, 55);
  RunOptions options;
  options.resume = true;
  const Outcomes run = Upgrade(lines, device, options);
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_FALSE(run.report.resumeFrame);
  EXPECT_EQ(run.report.resumeRequests, 0u);
  EXPECT_TRUE(run.output.Has("does not go up in address frame by frame: a full upgrade"));
  EXPECT_EQ(device.Erases(), 1);
  EXPECT_EQ(test::FlashDiff(device.Flash(), run.expected), "");
}

}  // namespace
}  // namespace velmar
