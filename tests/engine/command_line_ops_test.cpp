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

// An address record, `data` data records, the end-of-file record. Frames: the address record and
// 10 data records, then 11 data records each; with 65, five of them and the end-of-file record
// alone (frame 6).
std::vector<std::string> LongRelease(uint16_t data = 65) {
  std::vector<std::string> lines = {LinearAddress(0x1d00)};
  for (uint16_t i = 0; i < data; ++i)
    lines.push_back(Record(0x00, static_cast<uint16_t>(i * 4), {uint8_t(i), 0x20, 0x02, 0x08}));
  lines.push_back(":00000001FF");
  return lines;
}

// A timed, checked stream over a fake link of its own, a pass at a time: `clock` moves on a
// millisecond after each.
struct TimedStream {
  TimedStream(RecordTable table, FakeClock& c, uint32_t pauseAt)
      : clock(c), engine{table, c, transport} {
    engine.SetSink(&sink);
    engine.LoadImageReader();
    engine.UseResendTimer(kAdaptiveResend);
    engine.SetStreamPause(pauseAt, false);
  }
  void Pass() {
    engine.ServiceReceive();
    engine.ServiceTransmit();
    clock.Advance(1);
  }
  FakeClock& clock;
  FakeTransport transport;
  RecordingSink sink;
  CLoaderEngine engine;
};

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

// The grant is taken back the moment the device falls behind: an answer slower than the pause,
// or frames sent again more often than the network's share explains (more than every other
// one, past a few). A lost frame alone is the network's: the pace stays, the span counts it.
TEST_F(CommandLineOpsTest, ASlowAnswerOrMostFramesSentAgainTakeThePauseBack) {
  enum class Fault { None, OneResend, SlowAnswer, EveryFrameResent };
  const TestRows rows(LongRelease(175));
  for (const Fault fault :
       {Fault::None, Fault::OneResend, Fault::SlowAnswer, Fault::EveryFrameResent}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TimedStream stream(rows.Table(), clock_, 11);  // checked: a pause after the frames here
    CLoaderEngine& engine = stream.engine;
    FakeTransport& transport = stream.transport;
    ASSERT_TRUE(engine.BuildCommand(CMD_PROGRAM, 3, 500));
    EXPECT_FALSE(engine.TakeKeptUp()) << "no frame answered yet";
    engine.SetUnpaced(true);
    auto pass = [&] { stream.Pass(); };
    pass();  // frame 0 out
    const int resentFrames = fault == Fault::OneResend          ? 1
                             : fault == Fault::EveryFrameResent ? 10
                                                                : 0;
    for (int frame = 0; frame < 10; ++frame) {
      if (frame < resentFrames) {
        // Past the wait however far it has backed off (answers after a resend are not
        // measured), short of the give-up.
        clock_.Advance(1100);
        pass();
      }
      if (fault == Fault::SlowAnswer && frame == 0) clock_.Advance(CLoaderEngine::kKeepsUpMs);
      transport.Queue(Frame({CMD_PROGRAM, 0}));
      pass();  // its answer; the next frame out
    }
    ASSERT_EQ(engine.StreamFrame(), 11u);
    ASSERT_EQ(transport.SentCount(), 11u + resentFrames);
    const bool kept = fault == Fault::None || fault == Fault::OneResend;
    EXPECT_EQ(engine.Unpaced(), kept);
    EXPECT_EQ(engine.MaySkipPause(), kept);
    EXPECT_EQ(engine.TakeKeptUp(), kept);
    const CLoaderEngine::Span span = engine.TakeSpan();
    EXPECT_EQ(span.answered, 10u);
    EXPECT_EQ(span.resent, static_cast<uint32_t>(resentFrames));
    EXPECT_EQ(span.unpacedLost, !kept);
    // Each span is judged on its own: the next one, answered at once, earns it.
    transport.Queue(Frame({CMD_PROGRAM, 0}));
    pass();
    EXPECT_TRUE(engine.TakeKeptUp());
  }
}

// Frames in flight: up to the window's count unanswered at a time, each answer counted as the
// oldest's and followed by the next frame; never past a frame that sets an address base, nor
// the owner's next pause; the window is the owner's grant alone.
TEST_F(CommandLineOpsTest, FramesInFlightFillTheWindowAndDrainAtABaseAndAtAPause) {
  const TestRows rows(LongRelease());
  TimedStream stream(rows.Table(), clock_, 5);
  CLoaderEngine& engine = stream.engine;
  FakeTransport& transport = stream.transport;
  RecordingSink& sink = stream.sink;
  engine.SetWindow(3);
  ASSERT_TRUE(engine.BuildCommand(CMD_PROGRAM, 3, 500));
  auto pass = [&] { stream.Pass(); };
  pass();
  EXPECT_EQ(transport.SentCount(), 1u) << "frame 0 sets the address base: nothing passes it";
  transport.Queue(Frame({CMD_PROGRAM, 0}));
  pass();
  EXPECT_EQ(transport.SentCount(), 4u) << "frames 1, 2 and 3 in flight";
  EXPECT_EQ(engine.StreamFrame(), 4u);
  EXPECT_TRUE(engine.MaySkipPause()) << "answered within the pause: the next pass waits for none";
  clock_.Advance(CLoaderEngine::kKeepsUpMs + 1);
  transport.Queue(Frame({CMD_PROGRAM, 0}));
  pass();
  EXPECT_EQ(transport.SentCount(), 5u) << "one answer, one more frame: frame 4, before the pause";
  EXPECT_FALSE(engine.MaySkipPause()) << "a slower answer: the pause paces the passes again";
  transport.Queue(Frame({CMD_PROGRAM, 0}));
  pass();
  EXPECT_EQ(transport.SentCount(), 5u) << "frame 5 is the owner's pause: the window drains";
  EXPECT_TRUE(sink.Take().empty());
  transport.Queue(Frame({CMD_PROGRAM, 0}));
  transport.Queue(Frame({CMD_PROGRAM, 0}));
  pass();
  EXPECT_EQ(sink.Take(), (std::vector<Event>{{Event::Paused, CMD_PROGRAM, {}, 5}}))
      << "both answers in one pass, paused on the last frame in flight's, and only then";
  const CLoaderEngine::Span span = engine.TakeSpan();
  EXPECT_EQ(span.answered, 5u);
  EXPECT_EQ(span.widest, 3u);
  // The frames in flight were the stream's own, in order, each once.
  const std::vector<Bytes> sent = transport.Sent();
  CLoaderEngine plain{rows.Table(), clock_, transport};
  plain.LoadImageReader();
  ASSERT_TRUE(plain.BuildCommand(CMD_PROGRAM, 3, 500));
  for (uint32_t frame = 0; frame < 5; ++frame) {
    plain.ServiceTransmit();
    ASSERT_EQ(transport.Sent().back(), sent[frame]) << "frame " << frame;
    transport.Queue(Frame({CMD_PROGRAM, 0}));
    plain.ServiceReceive();
  }
  // The last frame carries the end-of-file record: it too waits for every answer before it.
  engine.SetStreamPause(UINT32_MAX, false);
  ASSERT_TRUE(engine.ContinueStream());
  const size_t before = transport.SentCount();
  pass();
  EXPECT_EQ(transport.SentCount(), before + 1u) << "frame 5 alone, frame 6 sets no base";
}

// A frame in flight left unanswered cannot be told from the others by the answers: the stream
// stops for its owner's check, the frames after it as unanswered, and the window is one again.
// A frame sent alone is sent again as ever, and that too takes the window back.
TEST_F(CommandLineOpsTest, ALossInFlightStopsTheStreamAndTakesTheWindowBack) {
  const TestRows rows(LongRelease());
  for (const bool inFlight : {true, false}) {
    SCOPED_TRACE(inFlight);
    TimedStream stream(rows.Table(), clock_, UINT32_MAX);
    CLoaderEngine& engine = stream.engine;
    FakeTransport& transport = stream.transport;
    RecordingSink& sink = stream.sink;
    engine.SetWindow(inFlight ? 4 : 1);
    ASSERT_TRUE(engine.BuildCommand(CMD_PROGRAM, 3, 500));
    auto pass = [&] { stream.Pass(); };
    pass();
    transport.Queue(Frame({CMD_PROGRAM, 0}));
    pass();
    const size_t sent = transport.SentCount();
    EXPECT_EQ(sent, inFlight ? 5u : 2u);
    clock_.Advance(300);  // no answer: past the first wait of 250 ms
    pass();
    pass();
    EXPECT_EQ(engine.Window(), 1u);
    if (inFlight) {
      EXPECT_EQ(transport.SentCount(), sent) << "nothing sent again blindly";
      EXPECT_EQ(sink.Take(), (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
      EXPECT_EQ(engine.StreamFrame(), 5u) << "the check covers every frame sent";
      EXPECT_TRUE(engine.TakeSpan().givenUp);
    } else {
      EXPECT_EQ(transport.SentCount(), sent + 1) << "the frame alone goes out again";
      EXPECT_TRUE(sink.Take().empty());
      EXPECT_EQ(engine.TakeSpan().resent, 1u);
    }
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
