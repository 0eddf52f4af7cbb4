// The operations the command line adds to the engine and the window never takes: a CRC request
// beside the stream, a frame's tries restarted, a CRC request awaited again after a late copy.
// Driven pass by pass with fakes.
#include <gtest/gtest.h>

#include "engine/loader_engine.h"
#include "engine_fakes.h"

namespace velmar::test {
namespace {

// 25 records: an address record, 23 data records, the end-of-file record. Frames: 11, 11, 3.
std::vector<std::string> SmallRelease() {
  std::vector<std::string> lines = {LinearAddress(0x1d00)};
  for (uint16_t i = 0; i < 23; ++i)
    lines.push_back(Record(0x00, static_cast<uint16_t>(i * 4), {uint8_t(i), 0x10, 0x01, 0x04}));
  lines.push_back(":00000001FF");
  return lines;
}

class CommandLineOpsTest : public ::testing::Test {
 protected:
  CommandLineOpsTest() : rows_(SmallRelease()) {
    engine_.SetSink(&sink_);
    engine_.LoadImageReader();
  }
  void Pass(uint64_t stepMs = 1) {
    engine_.ServiceReceive();
    engine_.ServiceTransmit();
    clock_.Advance(stepMs);
  }
  // Passes until the sink hears something, at most maxPasses.
  std::vector<Event> PassUntilEvent(int maxPasses = 20000) {
    for (int i = 0; i < maxPasses; ++i) {
      Pass();
      auto events = sink_.Take();
      if (!events.empty()) return events;
    }
    return {};
  }

  TestRows rows_;
  FakeTransport transport_;
  FakeClock clock_;
  RecordingSink sink_;
  CLoaderEngine engine_{rows_.Table(), clock_, transport_};
};

TEST_F(CommandLineOpsTest, ACrcRequestAsideLeavesTheFrameAwaitedAndTheStreamGoesOn) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  Pass();
  ASSERT_EQ(transport_.SentCount(), 1u);
  const auto before = engine_.State();

  engine_.SendCrcAside(0x9D000010, 0x00012345, 0xBEEF);
  ASSERT_EQ(transport_.SentCount(), 2u);
  EXPECT_EQ(BodyOf(transport_.Sent()[1]),
            (Bytes{CMD_READ_CRC, 0x10, 0x00, 0x00, 0x9D, 0x45, 0x23, 0x01, 0x00, 0xEF, 0xBE}));
  const auto after = engine_.State();
  EXPECT_EQ(after.currentCommand, CMD_PROGRAM);
  EXPECT_EQ(after.triesLeft, before.triesLeft);
  EXPECT_EQ(after.sends, before.sends);
  EXPECT_EQ(after.nextSendMs, before.nextSendMs);
  const auto counters = engine_.GetCounters();
  EXPECT_EQ(counters.sends, 2u);
  EXPECT_EQ(counters.resends, 0u);
  EXPECT_EQ(counters.programFrames, 1u);

  // Its answer goes to the owner and settles nothing of the frame's.
  transport_.Queue(Frame({CMD_READ_CRC, 0x34, 0x12}));
  Pass();
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Reply);
  EXPECT_EQ(events[0].code, CMD_READ_CRC);
  ASSERT_GE(events[0].copy.size(), 2u);  // the payload, then the frame's CRC
  EXPECT_EQ(Bytes(events[0].copy.begin(), events[0].copy.begin() + 2), (Bytes{0x34, 0x12}));
  EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Awaiting);
  // The frame's answer moves the stream on.
  transport_.Queue(Frame({CMD_PROGRAM, 0}));
  Pass();
  ASSERT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(BodyOf(transport_.Sent()[2])[0], CMD_PROGRAM);
  EXPECT_EQ(engine_.StreamFrame(), 2u);
}

TEST_F(CommandLineOpsTest, AFrameWhoseTriesRanOutGoesOutAgainAsAResendOfTheSameBytes) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 2, 100));
  EXPECT_FALSE(engine_.RestartFrameTries()) << "not sent yet: its first send is still to come";
  EXPECT_EQ(PassUntilEvent(), (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
  ASSERT_EQ(transport_.SentCount(), 2u);

  ASSERT_TRUE(engine_.RestartFrameTries());
  EXPECT_EQ(engine_.State().triesLeft, 2);
  EXPECT_EQ(PassUntilEvent(), (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
  const auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const Bytes& d : sent) EXPECT_EQ(d, sent[0]);
  EXPECT_EQ(engine_.GetCounters().resends, 3u);
  EXPECT_EQ(engine_.GetCounters().programFrames, 1u);
  EXPECT_EQ(engine_.StreamFrame(), 1u);

  // Only a stream frame has such tries.
  ASSERT_TRUE(engine_.BuildCommand(CMD_ERASE, 3, 500));
  Pass();
  EXPECT_FALSE(engine_.RestartFrameTries());
}

TEST_F(CommandLineOpsTest, ACrcRequestAnsweredOnceIsAwaitedAgainWithTheTriesItHadLeft) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_READ_CRC, 3, 200));
  Pass();
  transport_.Queue(Frame({CMD_READ_CRC, 0x34, 0x12}));
  Pass();
  ASSERT_EQ(sink_.Take().size(), 1u);
  EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Idle);

  ASSERT_TRUE(engine_.KeepAwaiting());
  EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Awaiting);
  EXPECT_EQ(engine_.State().triesLeft, 2);
  EXPECT_FALSE(engine_.KeepAwaiting()) << "no answer since";
  // Its two tries left go out, then the missing answer is news.
  EXPECT_EQ(PassUntilEvent(), (std::vector<Event>{{Event::NoReply, CMD_READ_CRC, {}}}));
  EXPECT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(engine_.SendsOf(CMD_READ_CRC), 3u);

  // Two answers came: the owner reads the second next, so nothing is awaited again.
  ASSERT_TRUE(engine_.BuildCommand(CMD_READ_CRC, 3, 200));
  Pass();
  transport_.Queue(Frame({CMD_READ_CRC, 0x34, 0x12}));
  transport_.Queue(Frame({CMD_READ_CRC, 0x78, 0x56}));
  Pass();
  Pass();
  EXPECT_FALSE(engine_.KeepAwaiting());
  // A new command was built: the request is no longer the current one.
  ASSERT_TRUE(engine_.BuildCommand(CMD_READ_CRC, 3, 200));
  Pass();
  transport_.Queue(Frame({CMD_READ_CRC, 0x34, 0x12}));
  Pass();
  ASSERT_TRUE(engine_.BuildCommand(CMD_GET_VERSION, 3, 200));
  EXPECT_FALSE(engine_.KeepAwaiting());
}

// The pass's pause is dropped only where a mismatch would be seen and a late answer would be
// resent by the device's own timing: a checked, timed stream whose owner granted it, while a
// frame sent once awaits its answer.
TEST_F(CommandLineOpsTest, ThePauseIsDroppedOnlyForACheckedTimedStreamItsOwnerGranted) {
  struct Case {
    bool timed, checked, granted, skips;
  };
  for (const Case c : {Case{true, true, true, true}, Case{false, true, true, false},
                       Case{true, false, true, false}, Case{true, true, false, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "timed " << c.timed << " checked " << c.checked << " granted " << c.granted);
    FakeTransport transport;
    CLoaderEngine engine{rows_.Table(), clock_, transport};
    engine.LoadImageReader();
    engine.UseResendTimer(c.timed ? std::optional(kAdaptiveResend) : std::nullopt);
    engine.SetStreamPause(UINT32_MAX, c.checked);
    engine.SetUnpaced(c.granted);
    ASSERT_TRUE(engine.BuildCommand(CMD_PROGRAM, 3, 500));
    EXPECT_FALSE(engine.MaySkipPause()) << "nothing sent yet: the pass must wait its pause";
    engine.ServiceReceive();
    engine.ServiceTransmit();
    ASSERT_EQ(transport.SentCount(), 1u);
    EXPECT_EQ(engine.MaySkipPause(), c.skips);
    // A frame due for a resend is the resend's: no pass is skipped to reach it.
    clock_.Advance(2000);
    EXPECT_FALSE(engine.MaySkipPause());
  }
}

// The grant is taken back the moment the device falls behind: a frame sent again, or an answer
// slower than the pause; and a span with either is not one that earns it again.
TEST_F(CommandLineOpsTest, AResendOrASlowAnswerTakesThePauseBackAndSpoilsTheSpan) {
  enum class Fault { None, Resend, SlowAnswer };
  for (const Fault fault : {Fault::None, Fault::Resend, Fault::SlowAnswer}) {
    SCOPED_TRACE(static_cast<int>(fault));
    FakeTransport transport;
    CLoaderEngine engine{rows_.Table(), clock_, transport};
    engine.LoadImageReader();
    engine.UseResendTimer(kAdaptiveResend);
    engine.SetStreamPause(3, false);  // checked: a pause before the last frame
    ASSERT_TRUE(engine.BuildCommand(CMD_PROGRAM, 3, 500));
    EXPECT_FALSE(engine.TakeKeptUp()) << "no frame answered yet";
    engine.SetUnpaced(true);
    auto pass = [&] {
      engine.ServiceReceive();
      engine.ServiceTransmit();
      clock_.Advance(1);
    };
    pass();  // frame 0 out
    switch (fault) {
      case Fault::None:
        break;
      case Fault::Resend:
        clock_.Advance(300);  // past the first wait of 250 ms
        pass();
        ASSERT_EQ(transport.SentCount(), 2u);
        EXPECT_FALSE(engine.Unpaced()) << "taken back by the resend, before any answer";
        break;
      case Fault::SlowAnswer:
        clock_.Advance(CLoaderEngine::kKeepsUpMs);
        break;
    }
    transport.Queue(Frame({CMD_PROGRAM, 0}));
    pass();  // its answer; frame 1 out
    ASSERT_EQ(engine.StreamFrame(), 2u);
    const bool kept = fault == Fault::None;
    EXPECT_EQ(engine.Unpaced(), kept);
    EXPECT_EQ(engine.MaySkipPause(), kept);
    EXPECT_EQ(engine.TakeKeptUp(), kept);
    // Each span is judged on its own: the next one, answered at once, earns it.
    transport.Queue(Frame({CMD_PROGRAM, 0}));
    pass();
    EXPECT_TRUE(engine.TakeKeptUp());
  }
}

// The owner's timing changed: whatever was earned under the old one is earned again or not.
TEST_F(CommandLineOpsTest, ANewResendTimingTakesThePauseBack) {
  engine_.UseResendTimer(kAdaptiveResend);
  engine_.SetUnpaced(true);
  ASSERT_TRUE(engine_.Unpaced());
  engine_.UseResendTimer(std::nullopt);
  EXPECT_FALSE(engine_.Unpaced());
}

}  // namespace
}  // namespace velmar::test
