// --checkpoint and --resume through the command-line runner, with the engine's real worker
// talking to a scripted device: the simulator's flash model and record walker behind a fake
// transport, with faults placed by the program frame they hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "link/crc16.h"
#include "link/transport.h"
#include "tests/support/test_support.h"
#include "tools/sim/flash_model.h"
#include "tools/sim/program_payload.h"
#include "tools/upgrade/stream_layout.h"
#include "tools/upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using Bytes = std::vector<uint8_t>;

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

Bytes RowBytes(const std::string& line) {
  Bytes b;
  for (size_t i = 1; i + 1 < line.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  return b;
}

class ScriptedDevice final : public ITransport {
 public:
  bool Open(uint16_t, uint32_t) override { return open_ = true; }
  bool IsOpen() override { return open_; }
  void Close() override { open_ = false; }
  std::set<int> dropProgram;       // program datagrams, counted from 1 as they come, that are lost
  std::set<int> duplicateAnswer;   // program datagrams answered twice
  std::set<uint32_t> neverWrites;  // flash offsets that never take a write (a worn-out cell)

  // Writes rows as if an earlier upgrade had sent them.
  void Preload(const std::vector<std::string>& lines, size_t rows) {
    Bytes payload;
    for (size_t r = 0; r < rows; ++r) {
      const Bytes rec = RowBytes(lines[r]);
      payload.insert(payload.end(), rec.begin(), rec.end());
    }
    Write(payload);
  }
  void WriteAt(uint32_t address, Bytes data) { flash_.Write(address, data); }

  SendError Send(const uint8_t* bytes, uint16_t length) override {
    std::scoped_lock guard(lock_);
    CFrameDecoder decoder;
    decoder.DecodeBytes(bytes, length);
    const auto body = decoder.TakeFrame();
    if (!body) return SendError::None;
    const uint8_t code = (*body)[0];
    const Bytes payload(body->begin() + 1, body->end() - 2);
    switch (code) {
      case CMD_GET_VERSION:
        Reply({code, 1, 4});
        break;
      case CMD_ERASE:
        ++erases_;
        flash_.EraseProgram();
        walker_.Reset();
        last_.clear();
        Reply({code});
        break;
      case CMD_PROGRAM: {
        const int number = ++programs_;
        if (dropProgram.count(number) != 0) break;
        if (firstProgram_.empty()) firstProgram_ = payload;
        // A resend lands where its first copy did, as the simulator's device does it.
        if (payload == last_) walker_.SetBases(lastBases_);
        last_ = payload;
        lastBases_ = walker_.Bases();
        Write(payload);
        Reply({code});
        if (duplicateAnswer.count(number) != 0) Reply({code});
        break;
      }
      case CMD_READ_CRC: {
        ++crcRequests_;
        auto le = [&payload](int at) {
          return uint32_t{payload[at]} | uint32_t{payload[at + 1]} << 8 |
                 uint32_t{payload[at + 2]} << 16 | uint32_t{payload[at + 3]} << 24;
        };
        const uint16_t crc = flash_.Crc(le(0), le(4)).value_or(0);
        Reply({code, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
        break;
      }
      case CMD_RUN_APP:
        ++starts_;
        break;
      default:
        break;
    }
    return SendError::None;
  }

  uint16_t Receive(uint8_t* buffer, uint16_t size) override {
    {
      std::scoped_lock guard(lock_);
      if (!replies_.empty()) {
        const Bytes d = std::move(replies_.front());
        replies_.pop_front();
        const auto n = static_cast<uint16_t>(std::min<size_t>(d.size(), size));
        std::copy(d.begin(), d.begin() + n, buffer);
        return n;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }

  Bytes Program() const {
    std::scoped_lock guard(lock_);
    return flash_.Program();
  }
  int Programs() const { return Locked(programs_); }
  int Erases() const { return Locked(erases_); }
  int CrcRequests() const { return Locked(crcRequests_); }
  int Starts() const { return Locked(starts_); }
  Bytes FirstProgram() const {
    std::scoped_lock guard(lock_);
    return firstProgram_;
  }

 private:
  int Locked(const int& value) const {
    std::scoped_lock guard(lock_);
    return value;
  }
  void Write(const Bytes& payload) {
    walker_.Apply(payload, [this](uint32_t address, std::span<const uint8_t> data) {
      for (size_t i = 0; i < data.size(); ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (neverWrites.count(at & sim::kPhysicalMask) == 0)
          flash_.Write(at, std::span(data).subspan(i, 1));
      }
    });
  }
  void Reply(Bytes body) {
    CFrameEncoder encoder;
    std::copy(body.begin(), body.end(), encoder.staging.begin());
    encoder.EncodeFrame(static_cast<uint16_t>(body.size()));
    replies_.emplace_back(encoder.Frame().begin(), encoder.Frame().end());
  }

  mutable std::mutex lock_;
  sim::CFlashModel flash_;
  sim::CProgramPayload walker_;
  Bytes last_;
  sim::AddressBases lastBases_;
  std::deque<Bytes> replies_;
  Bytes firstProgram_;
  int programs_ = 0, erases_ = 0, crcRequests_ = 0, starts_ = 0;
  std::atomic<bool> open_{false};
};

class SilentReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override { ADD_FAILURE() << text; }
};

class LogOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view line) override { log.emplace_back(line); }
  void Progress(Step, uint32_t, uint32_t) override {}
  bool Has(std::string_view part) const {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> log;
};

struct Outcomes {
  UpgradeReport report;
  LogOutput output;
  Bytes image;  // the release laid out the way the device's flash holds it
};

// Shorter waits than the device's: the scripted device answers at once. The resend wait
// still leaves room for a worker held off the CPU on a loaded machine or under a sanitizer,
// since a resend nobody scripted shifts which datagram the script drops.
Outcomes Upgrade(const std::vector<std::string>& lines, ScriptedDevice& device,
                 RunOptions options) {
  options.retry.programFrame = {3, 300};
  options.retry.checkpointCrc = {3, 200};
  options.retry.crcRequest = {3, 200};
  test::TestRows rows(lines);
  SilentReporter reporter;
  CLoaderEngine engine(rows.Table(), reporter, SystemClock(), device);
  Outcomes run;
  CUpgradeRunner runner(engine, run.output, options);
  std::atomic<bool> interrupt{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !interrupt; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupt = true;
  });
  run.report = runner.Run(0x7F000001, 6234, interrupt);
  interrupt = true;
  watchdog.join();
  ScriptedDevice clean;
  clean.Preload(lines, lines.size());
  run.image = clean.Program();
  return run;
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
  EXPECT_EQ(device.Program() == run.image, c.outcome == Outcome::Verified);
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
  // Frames 8 to 11 once, and three times again; nothing past them.
  EXPECT_EQ(device.Programs(), 12 + 3 * 4);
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
  EXPECT_EQ(device.Program(), run.image);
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
  EXPECT_EQ(device.Program(), run.image);
  EXPECT_EQ(run.report.resumeFrame, c.resumeFrame);
  EXPECT_TRUE(run.output.Has(c.logPart));
  // A binary search over 31 prefixes, and the check past the frame it found.
  EXPECT_LE(run.report.resumeRequests, 6u);
  if (c.resumeFrame) {
    EXPECT_EQ(device.Erases(), 0);
    EXPECT_EQ(device.Programs(), static_cast<int>(kFrames - *c.resumeFrame));
    if (*c.resumeFrame < kFrames) {
      // The first frame sent opens with the base record in force: row 150's from there on.
      const Bytes first = device.FirstProgram();
      ASSERT_GE(first.size(), 7u);
      EXPECT_EQ(Bytes(first.begin(), first.begin() + 7),
                RowBytes(lines[*c.resumeFrame * 11 > 150 ? 150 : 0]));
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
        ResumeCase{"HalfOfFrameFive", 59, 5, "Resuming at frame 5 of 30"},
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
  EXPECT_TRUE(run.output.Has("is not erased past frame 5: a full upgrade follows"));
  EXPECT_EQ(device.Erases(), 1);
  EXPECT_EQ(device.Program(), run.image);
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
  EXPECT_EQ(device.Program(), run.image);
}

}  // namespace
}  // namespace velmar
