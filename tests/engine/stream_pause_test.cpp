// The engine's hook for stream checkpoints: pauses, continuing, seeking with the address base
// in force, and CRC requests of any range. Driven pass by pass with fakes.
#include <gtest/gtest.h>

#include "engine/loader_engine.h"
#include "engine_fakes.h"

namespace velmar::test {
namespace {

// Rows: 0 base 1d00, 1..15 data, 16 base 1d01, 17..25 data, 26 segment 1000, 27..32 data,
// 33 end of file, 34..44 data. Frames: 0..10, 11..21, 22..32, 33..43, 44.
std::vector<std::string> BasesRelease() {
  std::vector<std::string> lines = {LinearAddress(0x1d00)};
  auto data = [&lines](int count) {
    for (int i = 0; i < count; ++i) {
      const auto n = static_cast<uint16_t>(lines.size());
      lines.push_back(Record(0x00, static_cast<uint16_t>(n * 4), {uint8_t(n), 0xA5, 0x01, 0x10}));
    }
  };
  data(15);
  lines.push_back(LinearAddress(0x1d01));
  data(9);
  lines.push_back(Record(0x02, 0, {0x10, 0x00}));
  data(6);
  lines.push_back(":00000001FF");
  data(11);
  return lines;
}

class StreamPauseTest : public ::testing::Test {
 protected:
  StreamPauseTest() : rows_(lines_) {
    engine_.SetSink(&sink_);
    // Most frames here write outside the flash window; the wait for a quiet line before such a
    // frame has tests of its own.
    engine_.SetQuietTimes({std::nullopt, std::nullopt});
    engine_.LoadImageReader();
  }
  void Pass(uint64_t stepMs = 1) {
    engine_.ServiceReceive();
    engine_.ServiceTransmit();
    clock_.Advance(stepMs);
  }
  void Passes(int count, uint64_t stepMs = 1) {
    for (int i = 0; i < count; ++i) Pass(stepMs);
  }
  Bytes LastBody() { return BodyOf(transport_.Sent().back()); }
  void Answer(uint8_t code = CMD_PROGRAM) {
    transport_.Queue(Frame({code, 0}));
    Passes(3);
  }
  // The program body of rows [first, first + 11): what a frame of them carries.
  Bytes RowsBody(uint32_t first, Bytes prefix = {}) {
    Bytes body;
    body.reserve(256);
    body.push_back(CMD_PROGRAM);
    for (const uint8_t b : prefix) body.push_back(b);
    for (uint32_t r = first; r < first + 11 && r < lines_.size(); ++r) {
      for (const uint8_t b : RowBytes(lines_[r])) body.push_back(b);
    }
    return body;
  }
  static Bytes RowBytes(const std::string& line) {
    Bytes b;
    for (size_t i = 1; i + 1 < line.size(); i += 2)
      b.push_back(std::stoi(line.substr(i, 2), nullptr, 16));
    return b;
  }

  std::vector<std::string> lines_ = BasesRelease();
  TestRows rows_;
  FakeTransport transport_;
  FakeClock clock_;
  RecordingSink sink_;
  CLoaderEngine engine_{rows_.Table(), clock_, transport_};
};

TEST_F(StreamPauseTest, PausesBeforeTheNamedFrameIgnoresFurtherAnswersAndContinuesInOrder) {
  engine_.SetStreamPause(2, false);
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  Passes(2);
  Answer();
  EXPECT_EQ(engine_.StreamFrame(), 2u);
  Answer();  // the answer to frame 1: the stream pauses before frame 2
  EXPECT_EQ(transport_.SentCount(), 2u);
  EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::Paused, CMD_PROGRAM, {}, 2}}));
  // A duplicated answer while paused moves nothing; nor does time.
  Answer();
  Passes(50, 100);
  EXPECT_EQ(transport_.SentCount(), 2u);
  EXPECT_TRUE(sink_.Take().empty());

  engine_.SetStreamPause(UINT32_MAX, false);
  ASSERT_TRUE(engine_.ContinueStream());
  Passes(2);
  ASSERT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(LastBody(), RowsBody(22));
  EXPECT_EQ(engine_.StreamFrame(), 3u);
}

// The owner continues or seeks from its own thread, and the worker's next receive may come
// before the frame goes out: a late copy of an earlier frame's answer then must not count as the
// new frame's, or the stream would run on past a frame the device never got.
TEST_F(StreamPauseTest, AnAnswerBeforeTheNextFrameWentOutLeavesItToBeSent) {
  engine_.SetStreamPause(1, false);
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  Passes(2);
  Answer();  // frame 0's answer: the stream pauses before frame 1
  ASSERT_EQ(sink_.Take(), (std::vector<Event>{{Event::Paused, CMD_PROGRAM, {}, 1}}));
  for (const bool seek : {false, true}) {
    SCOPED_TRACE(seek ? "seek" : "continue");
    const size_t sent = transport_.SentCount();
    const uint32_t frame = seek ? 1 : engine_.StreamFrame();
    engine_.SetStreamPause(frame + 1, false);
    transport_.Queue(Frame({CMD_PROGRAM, 0}));  // already on its way when the frame is built
    ASSERT_TRUE(seek ? engine_.SeekStream(frame, {3, 500}) : engine_.ContinueStream());
    Pass();
    ASSERT_EQ(transport_.SentCount(), sent + 1);
    if (seek) {
      // The sought frame's base record goes first, on its own.
      EXPECT_EQ(BodyOf(transport_.Sent().back()).size(), 8u);
      EXPECT_EQ(engine_.StreamFrame(), frame);
      Answer();
      ASSERT_EQ(transport_.SentCount(), sent + 2);
    }
    EXPECT_EQ(BodyOf(transport_.Sent().back())[1], RowsBody(frame * 11)[1])
        << "not the frame that was built";
    EXPECT_EQ(engine_.StreamFrame(), frame + 1) << "the copy ran the stream on";
    EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Awaiting);
    EXPECT_TRUE(sink_.Take().empty());
    Answer();  // its own answer pauses the stream before the next frame
    EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::Paused, CMD_PROGRAM, {}, frame + 1}}));
    EXPECT_EQ(transport_.SentCount(), sent + (seek ? 2 : 1));
  }
}

TEST_F(StreamPauseTest, PausesAfterTheAnswerToAFrameThatWasResent) {
  engine_.SetStreamPause(UINT32_MAX, true);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  Passes(2);
  Answer();  // frame 0 answered at once: no pause
  EXPECT_EQ(transport_.SentCount(), 2u);
  Passes(600);  // frame 1 goes out again
  ASSERT_EQ(transport_.SentCount(), 3u);
  Answer();
  EXPECT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::Paused, CMD_PROGRAM, {}, 2}}));
}

TEST_F(StreamPauseTest, WithoutAPauseTheStreamRunsToItsEndAsBefore) {
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  Passes(2);
  for (int i = 0; i < 5; ++i) Answer();
  EXPECT_EQ(transport_.SentCount(), 5u);
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Reply);
  EXPECT_EQ(events[0].code, CMD_PROGRAM);
}

// Only the current command's code ends its tries: a program answer arriving while a
// checkpoint's CRC request is pending neither settles the request nor moves the stream.
TEST_F(StreamPauseTest, AProgramAnswerWhileACrcRequestIsPendingChangesNothing) {
  engine_.SetStreamPause(1, false);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  Passes(2);
  Answer();
  sink_.Take();
  ASSERT_TRUE(engine_.BuildCrcRequest(0x9D000000, 0x1234, 0xBEEF, {3, 5000}));
  Passes(2);
  ASSERT_EQ(transport_.SentCount(), 2u);
  EXPECT_EQ(LastBody(),
            (Bytes{CMD_READ_CRC, 0x00, 0x00, 0x00, 0x9D, 0x34, 0x12, 0x00, 0x00, 0xEF, 0xBE}));
  Answer(CMD_PROGRAM);
  Answer(CMD_PROGRAM);
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_EQ(engine_.State().triesLeft, 2);
  EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Awaiting);
  Passes(6, 1000);  // the request's own resend, not a frame
  ASSERT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(LastBody()[0], CMD_READ_CRC);
  transport_.Queue(Frame({CMD_READ_CRC, 0xEF, 0xBE}));
  Passes(3);
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, CMD_READ_CRC);
  // The reader did not move: the stream goes on with frame 1.
  ASSERT_TRUE(engine_.ContinueStream());
  Passes(2);
  EXPECT_EQ(LastBody(), RowsBody(11));
}

struct SeekCase {
  uint32_t frame;
  Bytes base;  // the record the frame opens with
};

class SeekTest : public StreamPauseTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTest, ASoughtFrameIsPrecededByTheBaseInForceAloneAndTheNextFrameIsNot) {
  const SeekCase& c = GetParam();
  // A stream under way elsewhere: the seek must not depend on where it was.
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  Passes(2);
  Answer();
  ASSERT_TRUE(engine_.SeekStream(c.frame, {3, 500}));
  Passes(2);
  Bytes baseFrame{CMD_PROGRAM};
  baseFrame.insert(baseFrame.end(), c.base.begin(), c.base.end());
  EXPECT_EQ(LastBody(), baseFrame);
  EXPECT_EQ(engine_.StreamFrame(), c.frame);
  Answer();
  EXPECT_EQ(LastBody(), RowsBody(c.frame * 11));
  EXPECT_EQ(engine_.StreamFrame(), c.frame + 1);
  uint32_t position = 0, maximum = 0;
  engine_.GetProgress(position, maximum);
  EXPECT_EQ(position, std::min<uint32_t>((c.frame + 1) * 11, 45));
  if (c.frame + 1 < 5) {
    Answer();
    EXPECT_EQ(LastBody(), RowsBody((c.frame + 1) * 11));
  }
}

const Bytes kClear = {0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA};
INSTANTIATE_TEST_SUITE_P(
    Frames, SeekTest,
    ::testing::Values(SeekCase{0, kClear},  // nothing in force before the first row
                      SeekCase{1, {0x02, 0x00, 0x00, 0x04, 0x1d, 0x00, 0xDD}},
                      SeekCase{2, {0x02, 0x00, 0x00, 0x04, 0x1d, 0x01, 0xDC}},
                      SeekCase{3, {0x02, 0x00, 0x00, 0x02, 0x10, 0x00, 0xEC}},
                      SeekCase{4, kClear}));  // the end-of-file record cleared the bases

// A sought stream's base record is a frame of its own: no frame exceeds the protocol's eleven
// records and 232 bytes of body, and the seek's pause does not fire on the base's answer.
TEST_F(StreamPauseTest, ASeekPausesAtItsFrameOnlyAfterTheFrameItselfWasAnswered) {
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  Passes(2);
  Answer();
  engine_.SetStreamPause(3, false);
  ASSERT_TRUE(engine_.SeekStream(2, {3, 500}));
  Passes(2);
  Answer();  // the base record's answer: frame 2 goes out
  EXPECT_EQ(LastBody(), RowsBody(22));
  EXPECT_TRUE(sink_.Take().empty());
  Answer();  // frame 2's: the stream pauses before frame 3
  EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::Paused, CMD_PROGRAM, {}, 3}}));
  for (const Bytes& datagram : transport_.Sent()) {
    const Bytes body = BodyOf(datagram);
    EXPECT_LE(body.size(), 232u);
  }
}

TEST_F(StreamPauseTest, ContinuingOrSeekingPastTheEndSendsNothing) {
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  Passes(2);
  for (int i = 0; i < 5; ++i) Answer();
  const size_t sent = transport_.SentCount();
  EXPECT_FALSE(engine_.ContinueStream());
  EXPECT_FALSE(engine_.SeekStream(5, {3, 500}));
  Passes(20, 100);
  EXPECT_EQ(transport_.SentCount(), sent);
}

}  // namespace
}  // namespace velmar::test
