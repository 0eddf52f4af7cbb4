// Frames that only their own answer can hold go out on a quiet line: a late copy of an earlier
// answer must not stand in for theirs. Driven pass by pass with fakes.
#include <gtest/gtest.h>

#include "engine/loader_engine.h"
#include "engine_fakes.h"

namespace velmar::test {
namespace {

// Frame 0: rows 0..10 (base 1d00, data), frame 1: rows 11..21 (data, a new base 1d01 at 16,
// data), frame 2: base 1fc0, two configuration words, end of file: all outside the range.
std::vector<std::string> ConfigRelease() {
  std::vector<std::string> lines = {LinearAddress(0x1d00)};
  auto data = [&lines](int count) {
    for (int i = 0; i < count; ++i) {
      const auto n = static_cast<uint16_t>(lines.size());
      lines.push_back(Record(0x00, static_cast<uint16_t>(n * 4), {uint8_t(n), 0x5A, 0x01, 0x10}));
    }
  };
  data(15);
  lines.push_back(LinearAddress(0x1d01));
  data(5);
  lines.push_back(LinearAddress(0x1fc0));
  lines.push_back(Record(0x00, 0xFFF0, {0x11, 0x22, 0x33, 0x44}));
  lines.push_back(Record(0x00, 0xFFF4, {0x55, 0x66, 0x77, 0x88}));
  lines.push_back(":00000001FF");
  return lines;
}

class QuietLineTest : public ::testing::Test {
 protected:
  QuietLineTest() : rows_(lines_) {
    engine_.SetSink(&sink_);
    engine_.LoadImageReader();
  }
  void Pass(uint64_t stepMs = 1) {
    engine_.ServiceReceive();
    engine_.ServiceTransmit();
    clock_.Advance(stepMs);
  }
  // Passes until a datagram goes out; the time it took, or -1 when none went within `limitMs`.
  int64_t MsUntilSent(uint64_t limitMs = 3000) {
    const size_t before = transport_.SentCount();
    const uint64_t start = clock_.NowMs();
    while (clock_.NowMs() < start + limitMs) {
      Pass();
      if (transport_.SentCount() > before) return static_cast<int64_t>(clock_.NowMs() - 1 - start);
    }
    return -1;
  }
  void Answer(uint8_t code = CMD_PROGRAM) { transport_.Queue(Frame({code, 0})); }
  uint8_t LastFirstRecordType() {
    const Bytes body = BodyOf(transport_.Sent().back());
    return body.size() > 4 ? body[4] : 0xFF;
  }

  std::vector<std::string> lines_ = ConfigRelease();
  TestRows rows_;
  FakeTransport transport_;
  FakeClock clock_;
  RecordingSink sink_;
  CLoaderEngine engine_{rows_.Table(), clock_, transport_};
};

// The window's stream, as the protocol has it: only the frame with the configuration words waits,
// half a second after the answer before it (or twice the slowest answer, if longer).
TEST_F(QuietLineTest, OnlyAFrameOutsideTheRangeWaitsForAQuietLine) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  EXPECT_EQ(MsUntilSent(), 0);
  Answer();
  EXPECT_LE(MsUntilSent(), 1) << "a frame inside the range waits for nothing";
  for (int i = 0; i < 40; ++i) Pass();  // a slow answer: 40 ms
  Answer();
  const int64_t waited = MsUntilSent();
  EXPECT_GE(waited, 500);
  EXPECT_LE(waited, 520);
  EXPECT_EQ(LastFirstRecordType(), 0x04);
}

TEST_F(QuietLineTest, TheWaitIsTwiceTheSlowestAnswerWhenThatIsLonger) {
  engine_.SetQuietTimes({100, std::nullopt});
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  MsUntilSent();
  for (int i = 0; i < 300; ++i) Pass();  // frame 0's answer took 300 ms
  Answer();
  MsUntilSent();
  Answer();
  const int64_t waited = MsUntilSent(2000);
  EXPECT_GE(waited, 600);
  EXPECT_LE(waited, 620);
}

// The copy that the wait exists for: a late answer to the frame before, arriving while the
// configuration frame waits, is read and dropped; the frame then needs an answer of its own.
TEST_F(QuietLineTest, ALateCopyArrivingDuringTheWaitNeitherStandsInNorIsLost) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  MsUntilSent();
  Answer();
  MsUntilSent();
  for (int i = 0; i < 600; ++i) Pass();  // frame 1 goes out again: two answers will come
  ASSERT_EQ(transport_.SentCount(), 3u);
  Answer();
  for (int i = 0; i < 200; ++i) Pass();
  Answer();  // the second copy, 200 ms later: it moves the wait on
  const int64_t waited = MsUntilSent();
  EXPECT_GE(waited, 500) << "the wait counts from the last answer read";
  EXPECT_EQ(LastFirstRecordType(), 0x04);
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Awaiting);
  Answer();
  for (int i = 0; i < 3; ++i) Pass();
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, CMD_PROGRAM);  // the stream's end, on the frame's own answer
}

// The command line's rule for frames that set an address base: at once while every send had its
// one answer, after a quiet time once a resend left a copy that may still be answered.
TEST_F(QuietLineTest, ABaseFrameWaitsOnlyAfterAResend) {
  engine_.SetQuietTimes({500, 20});
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  MsUntilSent();
  Answer();
  EXPECT_LE(MsUntilSent(), 1) << "nothing unanswered: the base frame goes at once";

  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));  // the stream again, from frame 0
  MsUntilSent();
  for (int i = 0; i < 600; ++i) Pass();  // frame 0 resent: one of its two answers comes
  Answer();
  const int64_t waited = MsUntilSent();
  EXPECT_GE(waited, 20);
  EXPECT_LE(waited, 30);
}

TEST_F(QuietLineTest, ASoughtFramesBaseRecordIsABaseFrame) {
  engine_.SetQuietTimes({500, 20});
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  MsUntilSent();
  for (int i = 0; i < 600; ++i) Pass();  // a resend: the line is no longer known quiet
  Answer();
  MsUntilSent();
  ASSERT_TRUE(engine_.SeekStream(1, {3, 500}));
  const int64_t waited = MsUntilSent();
  EXPECT_GE(waited, 19);  // 20 ms from the last send, a pass before the seek
  EXPECT_EQ(BodyOf(transport_.Sent().back()).size(), 8u);
}

}  // namespace
}  // namespace velmar::test
