// The program stream alone: the frames it builds from the table, where it goes on after a seek,
// and what it makes of an answer, without an engine or a wire.
#include "engine/program_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/test_support.h"

namespace velmar::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Row {
  uint8_t type;
  uint16_t address;
  Bytes data;
};

// Rows: 0 base 1d00, 1..14 data, 15 base 1d01, 16..28 data, 29 end of file. Frames: 0..10,
// 11..21, 22..29.
std::vector<Row> Rows() {
  std::vector<Row> rows = {{0x04, 0, {0x1d, 0x00}}};
  for (uint16_t i = 1; i < 29; ++i) {
    if (i == 15)
      rows.push_back({0x04, 0, {0x1d, 0x01}});
    else
      rows.push_back({0x00, static_cast<uint16_t>(i * 4), {uint8_t(i), 0x5A, 0x01, 0x02}});
  }
  rows.push_back({0x01, 0, {}});
  return rows;
}

std::vector<std::string> Lines(const std::vector<Row>& rows) {
  std::vector<std::string> lines;
  for (const Row& r : rows) lines.push_back(Record(r.type, r.address, r.data));
  return lines;
}

// The records of rows [first, end) as the device is to take them.
Bytes RecordsOf(const std::vector<Row>& rows, size_t first, size_t end) {
  Bytes out;
  for (size_t i = first; i < end && i < rows.size(); ++i) {
    const Bytes record = RecordBytes(rows[i].type, rows[i].address, rows[i].data);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

class ProgramStreamTest : public ::testing::Test {
 protected:
  ProgramStreamTest() : rows_(Rows()), table_(Lines(rows_)), stream_(table_.Table()) {
    stream_.SetQuietTimes({std::nullopt, std::nullopt});
    stream_.Reader().Load();
    stream_.Restart();
  }
  Bytes Next() {
    uint8_t buffer[CProgramStream::kMaxPayload];
    const uint16_t n = stream_.BuildNext(buffer);
    return Bytes(buffer, buffer + n);
  }

  std::vector<Row> rows_;
  TestRows table_;
  CProgramStream stream_;
};

TEST_F(ProgramStreamTest, FramesCarryElevenRecordsEachAndARestartBuildsTheSameAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (uint32_t frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(stream_.Frame(), frame);
      EXPECT_EQ(Next(), RecordsOf(rows_, frame * 11, frame * 11 + 11)) << "frame " << frame;
      EXPECT_FALSE(stream_.BaseOnly());
    }
    EXPECT_EQ(stream_.Frame(), 3u);
    EXPECT_TRUE(Next().empty()) << "no record is left";
    EXPECT_EQ(stream_.Frame(), 3u);
    stream_.Restart();
  }
}

TEST_F(ProgramStreamTest, ASoughtFrameGoesOnAfterTheBaseInForceThereAlone) {
  const struct {
    uint32_t frame;
    size_t baseRow;  // the last base record before the frame's first row
  } cases[] = {{1, 0}, {2, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    stream_.Restart();
    ASSERT_TRUE(stream_.Seek(c.frame));
    EXPECT_EQ(stream_.Frame(), c.frame);
    EXPECT_EQ(Next(), RecordsOf(rows_, c.baseRow, c.baseRow + 1));
    EXPECT_TRUE(stream_.BaseOnly());
    EXPECT_EQ(stream_.Frame(), c.frame) << "the base alone is no frame of the image";
    EXPECT_EQ(Next(), RecordsOf(rows_, c.frame * 11, c.frame * 11 + 11));
    EXPECT_FALSE(stream_.BaseOnly());
    EXPECT_EQ(stream_.Frame(), c.frame + 1);
  }
  // No such frame: the stream stays where it was.
  EXPECT_FALSE(stream_.Seek(3));
  EXPECT_EQ(stream_.Frame(), 3u);
  EXPECT_TRUE(Next().empty());
}

TEST_F(ProgramStreamTest, AnAnswerPausesTheStreamOnlyWhereItsOwnerSaid) {
  using Answer = CProgramStream::Answer;
  const struct {
    uint32_t pauseAt;
    bool afterResend;
    uint32_t framesBuilt;
    bool resent;
    Answer expected;
  } cases[] = {
      {UINT32_MAX, false, 1, false, Answer::Next},  // the window's: never
      {UINT32_MAX, false, 1, true, Answer::Next},
      {2, false, 1, false, Answer::Next},
      {2, false, 2, false, Answer::Pause},  // instead of building frame 2
      {2, false, 3, false, Answer::Pause},  // or a later one
      {UINT32_MAX, true, 1, false, Answer::Next},
      {UINT32_MAX, true, 1, true, Answer::Pause},  // after a frame sent more than once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.pauseAt << " " << c.afterResend << " " << c.framesBuilt << " " << c.resent);
    stream_.Restart();
    stream_.PauseAt(c.pauseAt, c.afterResend);
    EXPECT_EQ(stream_.Checkpointed(), c.pauseAt != UINT32_MAX || c.afterResend);
    for (uint32_t i = 0; i < c.framesBuilt; ++i) ASSERT_FALSE(Next().empty());
    EXPECT_EQ(stream_.OnAnswer(c.resent, 3), c.expected);
    if (c.expected == Answer::Pause) {
      // A second answer to the frame must not move the paused stream on.
      EXPECT_EQ(stream_.OnAnswer(false, 4), Answer::Ignore);
      stream_.Release();
      stream_.PauseAt(UINT32_MAX, false);
      EXPECT_EQ(stream_.OnAnswer(false, 4), Answer::Next);
    }
  }
}

TEST_F(ProgramStreamTest, TheBaseRecordOfASoughtFrameNeverPausesTheStream) {
  ASSERT_TRUE(stream_.Seek(1));
  stream_.PauseAt(0, true);
  ASSERT_FALSE(Next().empty());
  ASSERT_TRUE(stream_.BaseOnly());
  EXPECT_EQ(stream_.OnAnswer(true, 3), CProgramStream::Answer::Next);
  ASSERT_FALSE(Next().empty());
  EXPECT_EQ(stream_.OnAnswer(false, 3), CProgramStream::Answer::Pause);
}

}  // namespace
}  // namespace velmar::test
