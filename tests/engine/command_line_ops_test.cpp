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

}  // namespace
}  // namespace velmar::test
