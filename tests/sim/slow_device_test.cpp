// A slow device: the time a CRC and a program frame take, the queue behind them, and the faults
// placed on one given frame. Times are bounds: a lower bound that must hold, a generous upper.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "link/commands.h"
#include "tests/sim/sim_test_client.h"
#include "tests/sim/test_records.h"
#include "tests/support/test_support.h"
#include "tools/sim/bootloader_sim.h"
#include "tools/sim/sim_fleet.h"

namespace velmar::sim {
namespace {

using namespace std::chrono_literals;
using test::CSimTestClient;
using test::Data;
using test::Linear;
using test::Payload;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Added only to upper bounds. The lower bounds stand exact, since a busy machine can make an
// answer late but not early.
constexpr auto kSlack = 1500ms;  // a loaded 2-core machine, a sanitizer
constexpr auto kNoReplyWait = 300ms;

// Port 0 asks for whatever port is free, so a test must take the real one from Port() once the
// simulator has started.
SimOptions Loopback() {
  SimOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  return o;
}

// The payload is ten bytes: start and length, four each with the low byte first, then two zero
// bytes. A start of 0x9D000000 goes out as 00 00 00 9D.
Bytes CrcRequest(uint32_t start, uint32_t length) {
  Bytes p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(start >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(length >> (8 * i)));
  p.push_back(0);
  p.push_back(0);
  return p;
}

// duration_cast drops the fraction, so 399.9 ms reads as 399 and fails a lower bound of 400:
// rounding cannot hide an answer that came early.
std::chrono::milliseconds Since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

class SlowDevice : public ::testing::Test {
 protected:
  // Tests that loop over cases call this once per case. The assignment destroys the old simulator
  // before Start runs on the new one, while client_ keeps its socket throughout. The port may
  // differ each time, which is why Send asks sim_ for it.
  void StartSim(SimOptions options) {
    sim_ = std::make_unique<CBootloaderSim>(std::move(options));
    ASSERT_TRUE(sim_->Start());
  }
  void Send(uint8_t command, const Bytes& payload = {}) {
    client_.SendCommand(sim_->Port(), command, payload);
  }
  std::optional<Bytes> Reply(std::chrono::milliseconds timeout = 5s) {
    return client_.ReceiveReply(timeout);
  }

  std::unique_ptr<CBootloaderSim> sim_;
  CSimTestClient client_;
};

TEST_F(SlowDevice, ACrcTakesItsTimePerKibOfTheRangeAsked) {
  struct Case {
    double msPerKib;
    uint32_t kib;
  };
  for (const Case c : {Case{2, 128}, Case{0.5, 600}, Case{4, 16}}) {
    SCOPED_TRACE(std::to_string(c.msPerKib) + " ms x " + std::to_string(c.kib) + " KiB");
    SimOptions o = Loopback();
    o.crcMsPerKib = c.msPerKib;
    StartSim(o);
    // The products are whole (256, 300 and 64 ms), so the cast to int loses nothing.
    const auto expected = std::chrono::milliseconds(static_cast<int>(c.msPerKib * c.kib));
    const auto t0 = Clock::now();
    Send(CMD_READ_CRC, CrcRequest(0x9D000000, c.kib * 1024));
    const auto reply = Reply();
    const auto took = Since(t0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[0], CMD_READ_CRC);
    EXPECT_GE(took, expected);
    EXPECT_LT(took, expected + kSlack);
  }
}

// Both requests leave before any answer is read, so the version request meets a device busy with
// its CRC. Answers in the order of the requests show that it was queued, neither served at once
// nor dropped.
TEST_F(SlowDevice, AFrameThatComesDuringACrcWaitsItsTurn) {
  SimOptions o = Loopback();
  o.crcMsPerKib = 4;
  StartSim(o);
  const auto t0 = Clock::now();
  Send(CMD_READ_CRC, CrcRequest(0x9D000000, 100 * 1024));  // 400 ms
  Send(CMD_GET_VERSION);
  const auto first = Reply();
  const auto second = Reply();
  const auto took = Since(t0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], CMD_READ_CRC);
  EXPECT_EQ((*second)[0], CMD_GET_VERSION);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 400ms + kSlack);
}

TEST_F(SlowDevice, EachProgramFrameTakesTheWriteTimeOneAfterAnother) {
  SimOptions o = Loopback();
  o.writeMs = 25;
  StartSim(o);
  constexpr int kFrames = 8;
  const auto t0 = Clock::now();
  // The base record is itself one of the eight frames and costs 25 ms like the rest, which is why
  // the next loop starts at 1. It must go first: data records carry only the low 16 bits of their
  // address.
  Send(CMD_PROGRAM, Linear(0x1D00));
  for (uint16_t i = 1; i < kFrames; ++i)
    Send(CMD_PROGRAM, Payload({Data(static_cast<uint16_t>(i * 4), {0x12, 0x34, 0x56, 0x78})}));
  for (int i = 0; i < kFrames; ++i) {
    const auto reply = Reply();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(*reply, Bytes{CMD_PROGRAM});
    // Work done one frame after another puts answer i no sooner than 25 x (i + 1) ms after t0: 25
    // ms for the first, 200 ms for the eighth.
    EXPECT_GE(Since(t0), std::chrono::milliseconds(25 * (i + 1))) << i;
  }
  EXPECT_LT(Since(t0), 200ms + kSlack);
  EXPECT_EQ(sim_->ProgramFlash()[7 * 4 + 3], 0x78);
}

// Stop-and-wait, as a host that waits for each answer: an answer leaves when the device's work
// on it is done, to within a fraction of a millisecond, neither before nor a whole tick after.
TEST_F(SlowDevice, EachAnswerLeavesWhenItsWorkIsDoneNotATickLater) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock waits in whole milliseconds";
#endif
  struct Case {
    const char* name;
    double writeMs;
    double crcFixedMs;
    // Bounds the median, so that a few answers delayed by the scheduler do not fail the test. It
    // leaves 0.4 ms over the work itself, too little for a 0.5 ms job rounded up to a whole
    // millisecond.
    double medianAtMostMs;
  };
  const Case cases[] = {
      {"a 0.5 ms write", 0.5, 0, 0.9}, {"a 2 ms write", 2, 0, 2.4}, {"a 0.5 ms CRC", 0, 0.5, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o = Loopback();
    o.writeMs = c.writeMs;
    o.crcFixedMs = c.crcFixedMs;
    StartSim(o);
    // Sets the base address that the data records rely on, outside the timed loop so that it does
    // not enter the figures.
    ASSERT_TRUE(client_.Exchange(sim_->Port(), CMD_PROGRAM, Linear(0x1D00)).has_value());
    constexpr int kFrames = 200;
    std::vector<double> tookMs;
    // One request is outstanding at a time, so no measured time includes waiting behind another
    // frame. In the write cases each frame has its own four bytes, at offsets 0 to 796.
    for (uint16_t i = 0; i < kFrames; ++i) {
      const bool crc = c.crcFixedMs > 0;
      const Bytes payload =
          crc ? CrcRequest(0x9D000000, 16)
              : Payload({Data(static_cast<uint16_t>(i * 4), {0x12, 0x34, 0x56, 0x78})});
      const auto t0 = Clock::now();
      const auto reply = client_.Exchange(sim_->Port(), crc ? CMD_READ_CRC : CMD_PROGRAM, payload);
      tookMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ASSERT_TRUE(reply.has_value()) << i;
    }
    // Once sorted, the 200 times give the minimum at the front, the median at index 100 and the
    // 95th percentile at index 190.
    std::ranges::sort(tookMs);
    const double median = tookMs[kFrames / 2];
    std::printf("%s: answers after %.3f ms min, %.3f median, %.3f p95\n", c.name, tookMs.front(),
                median, tookMs[kFrames * 95 / 100]);
    // One of the two is zero in each case, so the sum is the work asked for. The smallest time is
    // checked, so a single early answer fails.
    EXPECT_GE(tookMs.front(), c.writeMs + c.crcFixedMs);  // never before the work is done
    EXPECT_LE(median, c.medianAtMostMs);
  }
}

// Waiting for a socket and for an answer due later is a sleep, not a spin: a connected device
// with nothing to do, or with an answer held for long, costs next to no CPU.
TEST_F(SlowDevice, AnIdleDeviceAndOneHoldingAnAnswerUseNextToNoCpu) {
#ifdef _WIN32
  GTEST_SKIP() << "std::clock counts wall time on Windows";
#endif
  struct Case {
    const char* name;
    uint32_t latencyMs;
  };
  for (const Case c : {Case{"idle", 0}, Case{"an answer held 600 ms", 600}}) {
    SCOPED_TRACE(c.name);
    SimOptions o = Loopback();
    o.latencyMs = c.latencyMs;
    StartSim(o);
    // The idle device has finished a full exchange before the measurement. In the other case the
    // request is only sent, so its answer is still held while CPU time is read: the two sleeps end
    // at about 550 ms, before the 600.
    if (c.latencyMs == 0) {
      ASSERT_TRUE(client_.Exchange(sim_->Port(), CMD_GET_VERSION).has_value());
    } else {
      Send(CMD_GET_VERSION);
    }
    std::this_thread::sleep_for(50ms);  // the frame taken, the answer queued
    // std::clock counts the CPU time of the whole process, the simulator's work included. This
    // thread adds almost none while it sleeps.
    const std::clock_t cpu0 = std::clock();
    std::this_thread::sleep_for(500ms);
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    EXPECT_LT(cpuMs, 50.0);  // a spinning thread would take all 500
    if (c.latencyMs > 0) {
      // The answer must still come: a device that had dropped the frame would have used no CPU
      // either.
      ASSERT_TRUE(Reply().has_value());
    }
  }
}

TEST_F(SlowDevice, TheSecondCopyOfADuplicatedReplyComesAfterTheGap) {
  SimOptions o = Loopback();
  o.duplicate = 1.0;
  o.duplicateOnly = CMD_READ_CRC;
  o.duplicateGapMs = 300;
  StartSim(o);
  const auto t0 = Clock::now();
  Send(CMD_READ_CRC, CrcRequest(0x9D000000, 16));
  ASSERT_TRUE(Reply().has_value());
  const auto copy = Reply();
  ASSERT_TRUE(copy.has_value());
  EXPECT_GE(Since(t0), 300ms);
  EXPECT_EQ((*copy)[0], CMD_READ_CRC);
  // Only the CRC answers are doubled.
  Send(CMD_GET_VERSION);
  ASSERT_TRUE(Reply().has_value());
  // Waits 600 ms, twice the gap, because a second copy would come 300 ms after the first and a
  // shorter wait could miss it.
  EXPECT_FALSE(Reply(kNoReplyWait + 300ms).has_value());
}

// A CRC worked out aside: its answer is late, the frames after it are not held up.
TEST_F(SlowDevice, LatencyOnlyForOneCommandDelaysOnlyItsAnswers) {
  SimOptions o = Loopback();
  // Latency holds back the answer and not the device, unlike crcMsPerKib, which keeps the next
  // frame waiting. So the version, asked for second, is answered first.
  o.latencyMs = 400;
  o.latencyOnly = CMD_READ_CRC;
  StartSim(o);
  const auto t0 = Clock::now();
  Send(CMD_READ_CRC, CrcRequest(0x9D000000, 16));
  Send(CMD_GET_VERSION);
  const auto first = Reply();
  const auto second = Reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], CMD_GET_VERSION);
  EXPECT_EQ((*second)[0], CMD_READ_CRC);
  EXPECT_GE(Since(t0), 400ms);
}

TEST_F(SlowDevice, AFrameWritingTheIgnoredAddressIsNeitherWrittenNorAnswered) {
  SimOptions o = Loopback();
  // This is the third of the four bytes written by the record at offset 0, so a frame is silenced
  // for touching the address anywhere, not only for starting at it.
  o.ignoreFrameWriting = 0x9FC00002;  // mapped; the frame writes it as physical 0x1FC00002
  StartSim(o);
  const Bytes config = {0x11, 0x22, 0x33, 0x44};
  Send(CMD_PROGRAM, Payload({Linear(0x1FC0)}));  // writes nothing: taken
  EXPECT_EQ(Reply(), Bytes{CMD_PROGRAM});
  for (int copy = 0; copy < 2; ++copy) {  // its base still holds, and a resend fares no better
    Send(CMD_PROGRAM, Payload({Data(0x0000, config)}));
    EXPECT_FALSE(Reply(kNoReplyWait).has_value()) << copy;
  }
  Send(CMD_PROGRAM, Payload({Data(0x0004, config)}));  // beside it: taken
  EXPECT_EQ(Reply(), Bytes{CMD_PROGRAM});
  const Bytes flash = sim_->ConfigFlash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 8),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(sim_->Stats().faults.silenced, 2u);
}

TEST_F(SlowDevice, LosesAndDoublesTheProgramFramesNamedByTheirNumber) {
  SimOptions o = Loopback();
  // Program frames count from 1, and the base record is the first. Frame 2 (data 1) is lost, frame
  // 3 (data 2) is answered twice and frame 4 once, which gives the replies 1, 0, 2, 1.
  o.loseProgram = {2};
  o.duplicateProgram = {3};
  StartSim(o);
  const Bytes frames[] = {Linear(0x1D00), Payload({Data(0, {1})}), Payload({Data(1, {2})}),
                          Payload({Data(2, {3})})};
  const size_t expectedReplies[] = {1, 0, 2, 1};
  for (size_t i = 0; i < 4; ++i) {
    Send(CMD_PROGRAM, frames[i]);
    // Waits for silence before the next frame goes out, so that an extra copy is counted for the
    // frame it belongs to.
    EXPECT_EQ(client_.ReceiveAll(kNoReplyWait).size(), expectedReplies[i]) << i;
  }
  const Bytes flash = sim_->ProgramFlash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 3), (Bytes{0xFF, 2, 3}));
}

TEST(SlowFleet, EachDeviceIsBusyWithItsOwnWorkOnly) {
  if (velmar::test::UnderWine())
    GTEST_SKIP() << "several loopback addresses cannot share a port under Wine";
  SimOptions o;
  o.port = 0;
  o.crcMsPerKib = 10;
  CSimFleet fleet(o, {"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(fleet.Start());
  CSimTestClient busy;
  CSimTestClient idle;
  // Both devices share one port and differ only by address, so this client has to be pointed at
  // its own before it sends.
  idle.SetTarget("127.0.0.2");
  const auto t0 = Clock::now();
  busy.SendCommand(fleet.Port(), CMD_READ_CRC, CrcRequest(0x9D000000, 100 * 1024));  // 1 s
  idle.SendCommand(fleet.Port(), CMD_READ_CRC, CrcRequest(0x9D000000, 1024));        // 10 ms
  // The short request is awaited first: read the other way round, idleTook would include the other
  // device's whole second.
  ASSERT_TRUE(idle.ReceiveReply(5s).has_value());
  const auto idleTook = Since(t0);
  ASSERT_TRUE(busy.ReceiveReply(5s).has_value());
  const auto busyTook = Since(t0);
  EXPECT_GE(idleTook, 10ms);
  EXPECT_GE(busyTook, 1000ms);
  EXPECT_LT(busyTook, 1000ms + kSlack);
  EXPECT_LT(idleTook, busyTook);
}

}  // namespace
}  // namespace velmar::sim
