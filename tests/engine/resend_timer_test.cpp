// Resends timed from the device's answers: the estimator alone, then the engine's program stream
// against a fake device whose answer times a test chooses, pass by pass in fake time.
#include "engine/resend_timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/loader_engine.h"
#include "engine_fakes.h"

namespace velmar::test {
namespace {

constexpr ResendTiming kTiming{20, 1000, 250, 4, 1500};

TEST(ResendTimer, WaitsFollowTheMeasuredAnswersBetweenFloorAndCeiling) {
  struct Case {
    double answerMs;
    uint32_t low, high;  // where the wait settles after 50 steady answers
  } cases[] = {
      {0, 20, 20},        // a loopback answer: the floor
      {2, 20, 20},        // a device's millisecond or two: still the floor
      {60, 61, 64},       // a steady 60 ms: just above it, the variation gone
      {2000, 1000, 1000}  // slower than the ceiling: the ceiling
  };
  for (const Case& c : cases) {
    CResendTimer timer(kTiming);
    EXPECT_EQ(timer.TimeoutMs(), 250u) << "before any answer";
    for (int i = 0; i < 50; ++i) timer.OnAnswer(c.answerMs);
    EXPECT_GE(timer.TimeoutMs(), c.low) << c.answerMs;
    EXPECT_LE(timer.TimeoutMs(), c.high) << c.answerMs;
  }
}

TEST(ResendTimer, VaryingAnswersWidenTheWaitBeyondTheirMean) {
  CResendTimer timer(kTiming);
  for (int i = 0; i < 100; ++i) timer.OnAnswer(i % 2 == 0 ? 10 : 50);
  // Mean 30, a variation of about 20: four of it above the mean, so the slower half is waited for.
  EXPECT_GT(timer.TimeoutMs(), 80u);
  EXPECT_LT(timer.TimeoutMs(), 140u);
}

TEST(ResendTimer, DoublesAfterEachTimeoutUpToTheCeilingAndAMeasuredAnswerEndsIt) {
  CResendTimer timer(kTiming);
  for (int i = 0; i < 20; ++i) timer.OnAnswer(1);
  std::vector<uint32_t> waits;
  for (int i = 0; i < 8; ++i) {
    timer.OnTimeout();
    waits.push_back(timer.TimeoutMs());
  }
  EXPECT_EQ(waits, (std::vector<uint32_t>{40, 80, 160, 320, 640, 1000, 1000, 1000}));
  timer.OnAnswer(1);
  EXPECT_EQ(timer.TimeoutMs(), 20u);
  EXPECT_EQ(timer.Figures().timeouts, 8u);
}

TEST(ResendTimer, OneLateAnswerAmongFastOnesRaisesTheWaitBrieflyOnly) {
  CResendTimer timer(kTiming);
  for (int i = 0; i < 50; ++i) timer.OnAnswer(1);
  timer.OnAnswer(100);
  const uint32_t after = timer.TimeoutMs();
  EXPECT_GT(after, 20u);  // it was seen
  EXPECT_LT(after, 120u);
  for (int i = 0; i < 30; ++i) timer.OnAnswer(1);
  EXPECT_EQ(timer.TimeoutMs(), 20u);
}

// The command line's own figures: its waits follow exactly from the gains of 1/8 and 1/4 and
// four variations above the smoothed answer time.
TEST(ResendTimer, TheCommandLinesTimingGivesItsExactFigures) {
  CResendTimer steady(kAdaptiveResend);
  for (int i = 0; i < 20; ++i) steady.OnAnswer(10);
  steady.OnAnswer(90);
  const auto afterSlow = steady.Figures();
  EXPECT_DOUBLE_EQ(afterSlow.smoothedMs, 20.0);  // 10 + 80 / 8
  // A quarter of the 80 ms miss; the first answer's half of itself has all but gone.
  EXPECT_NEAR(afterSlow.variationMs, 20.0, 0.05);
  EXPECT_EQ(afterSlow.timeoutMs, 101u);  // 20 + 4 x 20.02, rounded up
  EXPECT_EQ(afterSlow.samples, 21u);

  CResendTimer single(kAdaptiveResend);
  single.OnAnswer(100);
  const auto afterOne = single.Figures();
  EXPECT_DOUBLE_EQ(afterOne.smoothedMs, 100.0);
  EXPECT_DOUBLE_EQ(afterOne.variationMs, 50.0);  // half the first answer
  EXPECT_EQ(afterOne.timeoutMs, 300u);
}

// A device behind the fake transport: each datagram it takes is answered `answerMs(n)` later
// (n counts program datagrams from 1; a negative time: lost).
class TimedStreamTest : public ::testing::Test {
 protected:
  TimedStreamTest() : rows_(Lines()) {
    engine_.SetSink(&sink_);
    engine_.LoadImageReader();
  }
  static std::vector<std::string> Lines() {
    std::vector<std::string> lines = {LinearAddress(0x1d00)};
    for (int row = 0; row < 440; ++row)  // 41 frames, the last of one row
      lines.push_back(Record(0x00, static_cast<uint16_t>(row * 4), {uint8_t(row), 1, 2, 3}));
    lines.push_back(":00000001FF");
    return lines;
  }
  // Runs passes of 1 ms until the stream has ended or ran out of tries, or `limitMs` passed.
  void Run(const std::function<int(int)>& answerMs, uint64_t limitMs = 60000) {
    size_t seen = 0;
    std::multimap<uint64_t, Bytes> due;
    const uint64_t end = clock_.now_ + limitMs;
    while (clock_.now_ < end) {
      for (auto it = due.begin(); it != due.end() && it->first <= clock_.now_;) {
        transport_.Queue(it->second);
        it = due.erase(it);
      }
      engine_.ServiceReceive();
      engine_.ServiceTransmit();
      const auto sent = transport_.Sent();
      for (; seen < sent.size(); ++seen) {
        const int ms = answerMs(static_cast<int>(seen) + 1);
        if (ms >= 0) due.emplace(clock_.now_ + static_cast<uint64_t>(ms), Frame({CMD_PROGRAM, 0}));
      }
      for (const Event& e : sink_.Take()) {
        if (e.kind != Event::Paused) events_.push_back(e);
      }
      if (!events_.empty()) return;
      clock_.Advance(1);
    }
  }
  uint64_t Resends() { return engine_.GetCounters().resends; }

  TestRows rows_;
  FakeTransport transport_;
  FakeClock clock_;
  RecordingSink sink_;
  CLoaderEngine engine_{rows_.Table(), clock_, transport_};
  std::vector<Event> events_;
};

TEST_F(TimedStreamTest, ALostFrameIsResentAfterTheMeasuredWaitNotTheFixedDelay) {
  engine_.UseResendTimer(kTiming);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  const uint64_t start = clock_.now_;
  Run([](int n) { return n == 20 ? -1 : 2; });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, Event::Reply);  // the stream's end
  EXPECT_EQ(Resends(), 1u);
  // 41 frames of about 3 ms, and one floor's wait for the lost one: far from 500 ms.
  EXPECT_LT(clock_.now_ - start, 40 * 4 + 30u);
  const auto figures = engine_.ResendEstimate();
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->samples, 40u);  // the resent frame's answer is not measured
  EXPECT_EQ(figures->timeoutMs, 20u);
}

TEST_F(TimedStreamTest, WithoutTheTimerTheStreamKeepsItsFixedTriesAndDelay) {
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  const uint64_t start = clock_.now_;
  Run([](int n) { return n == 20 ? -1 : 2; });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(Resends(), 1u);
  EXPECT_GE(clock_.now_ - start, 500u);
  EXPECT_FALSE(engine_.ResendEstimate().has_value());
}

TEST_F(TimedStreamTest, ASilentDeviceIsAskedAtDoublingIntervalsAndGivenUpAfterItsTime) {
  engine_.UseResendTimer(kTiming);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  std::vector<uint64_t> sentAt;
  size_t seen = 0;
  const uint64_t start = clock_.now_;
  while (clock_.now_ < start + 5000) {
    engine_.ServiceReceive();
    engine_.ServiceTransmit();
    for (; seen < transport_.SentCount(); ++seen) sentAt.push_back(clock_.now_ - start);
    const auto events = sink_.Take();
    if (!events.empty()) {
      EXPECT_EQ(events, (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
      break;
    }
    clock_.Advance(1);
  }
  // The first wait is the initial 250 ms (nothing measured yet), then 500, 1000: given up at
  // 1.5 s, as the plain flow's three tries take about as long.
  EXPECT_EQ(sentAt, (std::vector<uint64_t>{0, 251, 752}));
  EXPECT_GE(clock_.now_ - start, 1500u);
  EXPECT_LT(clock_.now_ - start, 1510u);
}

// With the command line's timing a frame is given up 1.5 s after its own first send, however
// well the frames before it were answered.
TEST_F(TimedStreamTest, TheCommandLinesFrameUnansweredFor1500MsEndsInANoReply) {
  engine_.UseResendTimer(kAdaptiveResend);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  std::vector<uint64_t> sentAt;
  std::multimap<uint64_t, Bytes> due;
  std::vector<Event> events;
  const uint64_t start = clock_.now_;
  // Ten frames answered 2 ms after they went out, then silence.
  while (clock_.now_ < start + 5000 && events.empty()) {
    for (auto it = due.begin(); it != due.end() && it->first <= clock_.now_;) {
      transport_.Queue(it->second);
      it = due.erase(it);
    }
    engine_.ServiceReceive();
    engine_.ServiceTransmit();
    while (sentAt.size() < transport_.SentCount()) {
      sentAt.push_back(clock_.now_);
      if (sentAt.size() <= 10) due.emplace(clock_.now_ + 2, Frame({CMD_PROGRAM, 0}));
    }
    events = sink_.Take();
    if (events.empty()) clock_.Advance(1);
  }
  EXPECT_EQ(events, (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
  ASSERT_GT(sentAt.size(), 11u) << "the silent frame was never sent again";
  EXPECT_EQ(engine_.GetCounters().programFrames, 11u);
  const uint64_t silentSentAt = sentAt[10];
  EXPECT_GE(clock_.now_ - silentSentAt, 1500u);
  EXPECT_LE(clock_.now_ - silentSentAt, 1505u);
  EXPECT_LT(sentAt.back() - silentSentAt, 1500u);
}

TEST_F(TimedStreamTest, AnAnswer100MsLateCostsAFewResendsThenTheStreamRunsUnresent) {
  engine_.UseResendTimer(kTiming);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  // The 15th datagram is answered late, as by a device in power save; its resends promptly.
  Run([](int n) { return n == 15 ? 100 : 1; });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, Event::Reply);
  // A resend after 20 ms is answered at once; the late answer then counts for the next frame,
  // which runs the stream one ahead (checkpoints find what that hides). No frame after it was
  // resent.
  EXPECT_EQ(Resends(), 1u);
  EXPECT_EQ(engine_.GetCounters().programFrames, 41u);
}

TEST_F(TimedStreamTest, ADeviceThatTurnsSlowCostsAFewResendsNotOneAFrame) {
  engine_.UseResendTimer(kTiming);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  // Fast at first, then every answer 100 ms late (a link that became slow): the waits back off,
  // and the answers of the few resends keep the stream going while the late ones arrive.
  Run([](int n) { return n <= 4 ? 1 : 100; });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_LE(Resends(), 6u);
}

// Records how long the engine lets the link wait each pass.
class WaitRecordingTransport final : public ITransport {
 public:
  bool Open(uint16_t, uint32_t) override { return true; }
  bool IsOpen() override { return true; }
  void Close() override {}
  uint32_t ReceiveTimeoutMs() const override { return timeoutMs; }
  uint16_t Receive(uint8_t*, uint16_t) override {
    waits.push_back(timeoutMs);
    return 0;
  }
  uint16_t ReceiveWithin(uint8_t*, uint16_t, uint32_t maxWaitMs) override {
    waits.push_back(maxWaitMs);
    return 0;
  }
  SendError Send(const uint8_t*, uint16_t) override { return SendError::None; }
  uint32_t timeoutMs = 10;  // the UDP link's
  std::vector<uint32_t> waits;
};

TEST(TimedReceiveWait, TheLinkWaitsOnlyUntilTheNextResendIsDue) {
  const TestRows rows(std::vector<std::string>{LinearAddress(0x1d00), Record(0x00, 0, {1, 2, 3, 4}),
                                               ":00000001FF"});
  for (const bool timed : {false, true}) {
    WaitRecordingTransport transport;
    FakeClock clock;
    CLoaderEngine engine(rows.Table(), clock, transport);
    engine.LoadImageReader();
    if (timed) engine.UseResendTimer(ResendTiming{5, 1000, 5, 4, 1500});
    engine.BuildCommand(CMD_PROGRAM, 3, 500);
    for (int pass = 0; pass < 8; ++pass) {
      engine.ServiceReceive();
      engine.ServiceTransmit();
      clock.Advance(1);
    }
    // The frame built goes out in the first pass, with no wait before it. Sent then with a
    // 5 ms wait: resent once the tick passed it, at 6 ms, then backed off to 10 ms, the link's.
    const std::vector<uint32_t> expected =
        timed ? std::vector<uint32_t>{0, 5, 4, 3, 2, 1, 0, 10} : std::vector<uint32_t>(8, 10);
    EXPECT_EQ(transport.waits, expected) << (timed ? "timed" : "fixed");
    // Nothing awaited and nothing staged (a refused code): the owner's next command is near,
    // and the link looks again within a millisecond.
    engine.BuildCommand(6, 3, 500);
    engine.ServiceTransmit();
    transport.waits.clear();
    engine.ServiceReceive();
    EXPECT_EQ(transport.waits, std::vector<uint32_t>{timed ? 1u : 10u});
  }
}

// The link's longest wait is the transport's own, whatever link it is: a resend due later than
// that waits a pass more, never longer in one receive.
TEST(TimedReceiveWait, NoReceiveWaitsLongerThanTheTransportsTimeOut) {
  const TestRows rows(std::vector<std::string>{LinearAddress(0x1d00), Record(0x00, 0, {1, 2, 3, 4}),
                                               ":00000001FF"});
  for (const bool timed : {false, true}) {
    WaitRecordingTransport transport;
    transport.timeoutMs = 25;
    FakeClock clock;
    CLoaderEngine engine(rows.Table(), clock, transport);
    engine.LoadImageReader();
    if (timed) engine.UseResendTimer(kAdaptiveResend);  // 250 ms before the first answer
    engine.BuildCommand(CMD_PROGRAM, 3, 500);
    for (int pass = 0; pass < 4; ++pass) {
      EXPECT_EQ(engine.ReceiveWaitMs(), pass == 0 && timed ? 0u : 25u) << pass;
      engine.ServiceReceive();
      engine.ServiceTransmit();
      clock.Advance(1);
    }
    const std::vector<uint32_t> expected =
        timed ? std::vector<uint32_t>{0, 25, 25, 25} : std::vector<uint32_t>(4, 25);
    EXPECT_EQ(transport.waits, expected) << (timed ? "timed" : "fixed");
  }
}

}  // namespace
}  // namespace velmar::test
