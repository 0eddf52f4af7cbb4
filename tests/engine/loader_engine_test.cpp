// The engine driven pass by pass with a scripted transport and a clock the test moves.
#include "engine/loader_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "engine_fakes.h"
#include "link/crc16.h"

namespace velmar::test {
namespace {

// 25 records: an address record, 23 data records, the end-of-file record. Frames: 11, 11, 3.
std::vector<std::string> SmallRelease() {
  std::vector<std::string> lines = {":020000041d00dd"};
  for (uint16_t i = 0; i < 23; ++i)
    lines.push_back(Record(0x00, static_cast<uint16_t>(i * 4), {uint8_t(i), 0x10, 0x01, 0x04}));
  lines.push_back(":00000001FF");
  return lines;
}

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(std::vector<std::string> lines = SmallRelease()) : table_(lines) {
    engine_.SetSink(&sink_);
  }

  // One worker pass; the clock moves by stepMs afterwards.
  void Pass(uint64_t stepMs = 1) {
    engine_.ServiceReceive();
    engine_.ServiceTransmit();
    clock_.Advance(stepMs);
  }
  // Passes until one more datagram has been sent, at most maxPasses; returns its body.
  Bytes PassUntilSent(int maxPasses = 100000) {
    const size_t before = transport_.SentCount();
    for (int i = 0; i < maxPasses && transport_.SentCount() == before; ++i) Pass();
    return transport_.SentCount() > before ? BodyOf(transport_.Sent().back()) : Bytes{};
  }
  std::pair<uint32_t, uint32_t> Progress(uint32_t pos = 777, uint32_t max = 888) {
    engine_.GetProgress(pos, max);
    return {pos, max};
  }

  TestRows table_;
  FakeTransport transport_;
  FakeClock clock_;
  RecordingSink sink_;
  CLoaderEngine engine_{table_.Table(), clock_, transport_};
};

TEST_F(EngineTest, ResendsAfterDelayUntilTriesRunOutThenReportsOnce) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_GET_VERSION, 30, 200));
  std::vector<uint64_t> sendTimes;
  int lastSendPass = -1;
  int reportPass = -1;
  for (int pass = 0; pass < 8000 && reportPass < 0; ++pass) {
    const size_t before = transport_.SentCount();
    const uint64_t now = clock_.NowMs();
    engine_.ServiceReceive();
    if (!sink_.Take().empty()) reportPass = pass;
    engine_.ServiceTransmit();
    if (transport_.SentCount() > before) {
      sendTimes.push_back(now);
      lastSendPass = pass;
    }
    clock_.Advance(1);
  }
  ASSERT_EQ(sendTimes.size(), 30u);
  for (size_t i = 1; i < sendTimes.size(); ++i) EXPECT_EQ(sendTimes[i] - sendTimes[i - 1], 201u);
  for (const auto& d : transport_.Sent())
    EXPECT_EQ(d, (Bytes{0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
  // The flag is raised in the pass after the last send and reported in the pass after that.
  EXPECT_EQ(reportPass, lastSendPass + 2);
  for (int i = 0; i < 50; ++i) Pass(100);
  EXPECT_EQ(transport_.SentCount(), 30u);
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(EngineTest, NoReplyNamesTheCommandThatRanOut) {
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
  for (int i = 0; i < 40; ++i) Pass(1000);
  EXPECT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::NoReply, CMD_ERASE, {}}}));
}

TEST_F(EngineTest, ReplyInThePassAfterTheLastSendIsHandledAsAReply) {
  engine_.BuildCommand(CMD_GET_VERSION, 2, 200);
  Pass(300);
  Pass();  // the second and last try goes out
  ASSERT_EQ(transport_.SentCount(), 2u);
  transport_.Queue(Frame({CMD_GET_VERSION, 1, 4}));
  for (int i = 0; i < 10; ++i) Pass();
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Reply);
  EXPECT_EQ(events[0].code, CMD_GET_VERSION);
  // The copy is the payload and the two CRC bytes behind it.
  ASSERT_EQ(events[0].copy.size(), 4u);
  EXPECT_EQ(events[0].copy[0], 1);
  EXPECT_EQ(events[0].copy[1], 4);
}

TEST_F(EngineTest, RunAppIsSentOnceWithOneTryAndNeverReported) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_RUN_APP, 30, 200));
  EXPECT_EQ(Progress(), std::make_pair(0u, 1u));
  for (int i = 0; i < 100; ++i) Pass(50);
  EXPECT_EQ(Progress(), std::make_pair(1u, 1u));
  ASSERT_EQ(transport_.SentCount(), 1u);
  EXPECT_EQ(transport_.Sent()[0], (Bytes{0x01, 0x05, 0xA5, 0x50, 0x04}));
  EXPECT_TRUE(sink_.Take().empty());
}

// A duplicated CRC answer that lands after the start was staged is stale: the start still goes.
TEST_F(EngineTest, ALateReplyDoesNotCancelAStagedStart) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_RUN_APP, 3, 5000));
  transport_.Queue(Frame({CMD_READ_CRC, 0xB4, 0xB1}));
  for (int i = 0; i < 10; ++i) Pass();
  ASSERT_EQ(transport_.SentCount(), 1u);
  EXPECT_EQ(transport_.Sent()[0], (Bytes{0x01, 0x05, 0xA5, 0x50, 0x04}));
}

// A command is built on the owner's thread and sent on the worker's next transmit; a late answer
// to an earlier command of the same code, read before that, answers nothing sent yet.
TEST_F(EngineTest, AnAnswerReadBeforeTheCommandWentOutIsNotItsAnswer) {
  const struct {
    uint8_t code;
    Bytes reply;
  } cases[] = {{CMD_GET_VERSION, {CMD_GET_VERSION, 1, 4}},
               {CMD_ERASE, {CMD_ERASE}},
               {CMD_READ_CRC, {CMD_READ_CRC, 0x34, 0x12}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ASSERT_TRUE(engine_.BuildCommand(c.code, 3, 500));
    transport_.Queue(Frame(c.reply));
    const size_t sent = transport_.SentCount();
    Pass();
    EXPECT_EQ(transport_.SentCount(), sent + 1);
    EXPECT_TRUE(sink_.Take().empty()) << "a copy that came before the send was taken";
    EXPECT_EQ(engine_.State().triesLeft, 2);
    // The answer after the send is the command's, and ends its tries.
    transport_.Queue(Frame(c.reply));
    Pass();
    const auto events = sink_.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Reply);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(engine_.State().transmitState, CLoaderEngine::TransmitState::Idle);
  }
}

// A CRC request with an early wait goes out again at doubling waits from it, and is given up
// when its fixed tries would have been; any other command keeps its fixed tries.
TEST_F(EngineTest, AnEarlyWaitResendsOnlyACrcRequestSoonerAndGivesItUpNoSooner) {
  const struct {
    uint8_t code;
    Tries tries;
    std::vector<uint64_t> sendsAtMs;  // after the first send
  } cases[] = {
      {CMD_READ_CRC, {3, 5000, 250}, {0, 251, 752, 1753, 3754, 7755}},
      {CMD_READ_CRC, {3, 5000}, {0, 5001, 10002}},
      {CMD_ERASE, {3, 5000, 250}, {0, 5001, 10002}},  // an erase twice could wipe frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code) * 10 + (c.tries.earlyMs > 0));
    ASSERT_TRUE(engine_.BuildCommand(c.code, c.tries));
    const size_t before = transport_.SentCount();
    const uint64_t start = clock_.NowMs();
    std::vector<uint64_t> sendsAt;
    uint64_t reportedAt = 0;
    while (reportedAt == 0 && clock_.NowMs() < start + 20000) {
      const size_t sent = transport_.SentCount();
      const uint64_t now = clock_.NowMs();
      Pass();
      if (transport_.SentCount() > sent) sendsAt.push_back(now - start);
      if (!sink_.Take().empty()) reportedAt = now - start;
    }
    EXPECT_EQ(sendsAt, c.sendsAtMs);
    EXPECT_EQ(transport_.SentCount() - before, c.sendsAtMs.size());
    // The no-reply report comes as with fixed tries: ten seconds after the first send.
    EXPECT_GE(reportedAt, 10000u);
    EXPECT_LE(reportedAt, 10004u);
  }
  // A slow device's answer to the first request, nine seconds on, is still the answer.
  ASSERT_TRUE(engine_.BuildCommand(CMD_READ_CRC, {3, 5000, 250}));
  for (int i = 0; i < 9000; ++i) Pass();
  transport_.Queue(Frame({CMD_READ_CRC, 0x34, 0x12}));
  Pass();
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Reply);
}

TEST_F(EngineTest, RefusedCodeStagesNothingAndLeavesProgressAlone) {
  for (uint8_t code : {0, 6, 255}) {
    EXPECT_FALSE(engine_.BuildCommand(code, 3, 500));
    EXPECT_EQ(engine_.State().currentCommand, code);
    EXPECT_EQ(engine_.State().transmitLength, 0);
    EXPECT_EQ(Progress(), std::make_pair(777u, 888u));
  }
  for (int i = 0; i < 10; ++i) Pass(100);
  EXPECT_EQ(transport_.SentCount(), 0u);
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(EngineTest, ProgressCountsTriesForCommandsAndRecordsForTheStream) {
  engine_.BuildCommand(CMD_GET_VERSION, 30, 200);
  EXPECT_EQ(Progress(), std::make_pair(0u, 30u));
  Pass();
  EXPECT_EQ(Progress(), std::make_pair(1u, 30u));
  transport_.Queue(Frame({CMD_GET_VERSION, 1, 4}));
  Pass();
  EXPECT_EQ(Progress(), std::make_pair(30u, 30u));  // an answered command shows a full bar

  engine_.LoadImageReader();
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  EXPECT_EQ(Progress(), std::make_pair(11u, 25u));
}

// A frame carrying another code than the current command's: a late answer to an earlier
// command, an error answer, or a reply whose code byte changed on the way with a matching CRC.
struct OtherCode {
  uint8_t command;
  uint16_t delayMs;
  uint8_t other;
  bool answeredAfterwards;
};

void PrintTo(const OtherCode& c, std::ostream* out) {
  *out << "command " << int(c.command) << ", a frame of code " << int(c.other)
       << (c.answeredAfterwards ? ", then the answer" : ", then nothing");
}

std::vector<OtherCode> OtherCodeCases() {
  std::vector<OtherCode> cases;
  const std::pair<uint8_t, uint16_t> commands[] = {
      {CMD_GET_VERSION, 200}, {CMD_ERASE, 5000}, {CMD_PROGRAM, 500}, {CMD_READ_CRC, 5000}};
  for (const auto& [command, delayMs] : commands)
    for (uint8_t other = 0; other <= 6; ++other)
      if (other != command)
        for (bool answered : {false, true}) cases.push_back({command, delayMs, other, answered});
  return cases;
}

// The kinds and codes of events, without the reply copies.
std::vector<std::pair<Event::Kind, uint8_t>> KindsAndCodes(const std::vector<Event>& events) {
  std::vector<std::pair<Event::Kind, uint8_t>> out;
  for (const Event& e : events) out.emplace_back(e.kind, e.code);
  return out;
}

class OtherCodeTest : public EngineTest, public ::testing::WithParamInterface<OtherCode> {};

TEST_P(OtherCodeTest, AFrameOfAnotherCodeLeavesTheCurrentCommandToItsTries) {
  const OtherCode c = GetParam();
  engine_.LoadImageReader();
  ASSERT_TRUE(engine_.BuildCommand(c.command, 3, c.delayMs));
  Pass();
  const Bytes first = transport_.Sent().at(0);
  transport_.Queue(Frame({c.other, 0xAA, 0xBB}));
  Pass();

  // Still awaiting with its tries left, and a stray code 3 built no frame of the stream.
  const auto state = engine_.State();
  EXPECT_EQ(state.transmitState, CLoaderEngine::TransmitState::Awaiting);
  EXPECT_EQ(state.triesLeft, 2);
  EXPECT_EQ(state.currentCommand, c.command);
  EXPECT_EQ(transport_.SentCount(), 1u);
  // The workflow still hears of a version, erase or CRC answer, with its copy.
  const bool posted = c.other == CMD_GET_VERSION || c.other == CMD_ERASE || c.other == CMD_READ_CRC;
  const auto events = sink_.Take();
  if (posted) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Reply);
    EXPECT_EQ(events[0].code, c.other);
    EXPECT_EQ(Bytes(events[0].copy.begin(), events[0].copy.begin() + 2), (Bytes{0xAA, 0xBB}));
  } else {
    EXPECT_TRUE(events.empty());
  }

  if (c.answeredAfterwards) {
    // The answer that follows is taken as usual: reported, or the stream goes on.
    transport_.Queue(Frame({c.command, 1, 4}));
    Pass();
    const auto answered = sink_.Take();
    if (c.command == CMD_PROGRAM) {
      EXPECT_TRUE(answered.empty());
      ASSERT_EQ(transport_.SentCount(), 2u);
      EXPECT_NE(transport_.Sent()[1], first);
      EXPECT_EQ(Progress().first, 22u);
    } else {
      EXPECT_EQ(KindsAndCodes(answered),
                (std::vector<std::pair<Event::Kind, uint8_t>>{{Event::Reply, c.command}}));
      for (int i = 0; i < 12000; ++i) Pass();
      EXPECT_EQ(transport_.SentCount(), 1u);
      EXPECT_TRUE(sink_.Take().empty());
    }
    return;
  }
  // Unanswered: resent after its delay with the same bytes, then reported as unanswered.
  for (int i = 0; i < 12000; ++i) Pass();
  const auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], first);
  EXPECT_EQ(sent[2], first);
  EXPECT_EQ(KindsAndCodes(sink_.Take()),
            (std::vector<std::pair<Event::Kind, uint8_t>>{{Event::NoReply, c.command}}));
}
INSTANTIATE_TEST_SUITE_P(Codes, OtherCodeTest, ::testing::ValuesIn(OtherCodeCases()));

// The start is staged and not yet sent when a frame arrives: a late copy of an earlier answer,
// whatever its code. The start still goes out, once, and nothing takes its place.
class StagedStartTest : public EngineTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(StagedStartTest, AReplyOfAnyCodeLeavesAStagedStartToGoOut) {
  const uint8_t code = GetParam();
  engine_.LoadImageReader();
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  // The whole stream is sent and taken, so the reader is past its last record.
  for (int frame = 0; frame < 3; ++frame) {
    PassUntilSent();
    transport_.Queue(Frame({CMD_PROGRAM, 0}));
  }
  Pass();
  sink_.Take();
  const size_t before = transport_.SentCount();
  ASSERT_TRUE(engine_.BuildCommand(CMD_RUN_APP, 3, 5000));
  transport_.Queue(Frame({code, 0xB4, 0xB1}));
  for (int i = 0; i < 20; ++i) Pass();

  const auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back(), (Bytes{0x01, 0x05, 0xA5, 0x50, 0x04}));
  EXPECT_EQ(engine_.State().currentCommand, CMD_RUN_APP);
  const bool posted = code == CMD_GET_VERSION || code == CMD_ERASE || code == CMD_READ_CRC;
  const auto events = KindsAndCodes(sink_.Take());
  if (posted) {
    EXPECT_EQ(events, (std::vector<std::pair<Event::Kind, uint8_t>>{{Event::Reply, code}}));
  } else {
    EXPECT_TRUE(events.empty());
  }
}
std::string CodeName(const ::testing::TestParamInfo<uint8_t>& code) {
  return "Code" + std::to_string(code.param);
}
INSTANTIATE_TEST_SUITE_P(Codes, StagedStartTest, ::testing::Range<uint8_t>(0, 7), CodeName);

// Nothing staged (a refused code, or a program build with no record) while an earlier
// command still has tries: no datagram goes out, least of all an empty one.
TEST_F(EngineTest, NeverSendsAnEmptyDatagram) {
  for (uint8_t refused : {0, 6}) {
    FakeTransport transport;
    CLoaderEngine engine(table_.Table(), clock_, transport);
    ASSERT_TRUE(engine.BuildCommand(CMD_ERASE, 3, 5000));
    engine.ServiceTransmit();
    ASSERT_FALSE(engine.BuildCommand(refused, 3, 500));
    for (int i = 0; i < 40; ++i) {
      engine.ServiceReceive();
      engine.ServiceTransmit();
      clock_.Advance(1000);
    }
    EXPECT_EQ(transport.SentCount(), 1u) << "code " << int(refused);
    for (const Bytes& d : transport.Sent()) EXPECT_FALSE(d.empty());
  }
}

class EmptyTableEngineTest : public EngineTest {
 protected:
  EmptyTableEngineTest() : EngineTest({}) {}
};

TEST_F(EmptyTableEngineTest, AProgramBuildWithNoRecordSendsNothingAndEndsTheTries) {
  ASSERT_TRUE(engine_.BuildCommand(CMD_ERASE, 3, 5000));
  Pass();
  ASSERT_FALSE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  for (int i = 0; i < 40; ++i) Pass(1000);
  EXPECT_EQ(transport_.SentCount(), 1u);
  EXPECT_EQ(engine_.State().triesLeft, 0);
}

TEST_F(EngineTest, OnlyTheFirstOfTwoFramesInOneDatagramIsHandled) {
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
  Pass();
  Bytes both = Frame({CMD_ERASE, 0});
  const Bytes second = Frame({CMD_GET_VERSION, 1, 4});
  both.insert(both.end(), second.begin(), second.end());
  transport_.Queue(both);
  for (int i = 0; i < 10; ++i) Pass();
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, CMD_ERASE);
}

TEST_F(EngineTest, CommandStagedWhileAwaitingWaitsForTheEarlierSendTimeThenGetsAllItsTries) {
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
  Pass();  // erase sent; next send not before 5000 ms have passed
  const uint64_t erasedAt = clock_.NowMs() - 1;
  engine_.BuildCommand(CMD_GET_VERSION, 4, 200);
  const Bytes body = PassUntilSent();
  EXPECT_EQ(body, Bytes{CMD_GET_VERSION});
  EXPECT_GT(clock_.NowMs() - 1, erasedAt + 5000);
  for (int i = 0; i < 2000; ++i) Pass();
  EXPECT_EQ(transport_.SentCount(), 1u + 4u);
}

TEST_F(EngineTest, StreamsTheTableInFramesOfElevenRecordsAndReportsTheEndOnce) {
  engine_.LoadImageReader();
  ASSERT_TRUE(engine_.BuildCommand(CMD_PROGRAM, 3, 500));
  std::vector<Bytes> frames;
  for (int frame = 0; frame < 3; ++frame) {
    frames.push_back(PassUntilSent());
    transport_.Queue(Frame({CMD_PROGRAM, 0}));
  }
  for (int i = 0; i < 5; ++i) Pass();
  // Record sizes: address record 7 bytes, data records 9, end-of-file 5.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), 1u + 7 + 10 * 9);
  EXPECT_EQ(frames[1].size(), 1u + 11 * 9);
  EXPECT_EQ(frames[2].size(), 1u + 2 * 9 + 5);
  EXPECT_EQ(Bytes(frames[0].begin() + 1, frames[0].begin() + 8),
            (Bytes{0x02, 0x00, 0x00, 0x04, 0x1d, 0x00, 0xdd}));
  EXPECT_EQ(Bytes(frames[2].end() - 5, frames[2].end()), (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));
  EXPECT_EQ(Progress(), std::make_pair(25u, 25u));
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Reply);
  EXPECT_EQ(events[0].code, CMD_PROGRAM);
  EXPECT_EQ(engine_.State().transmitLength, 0);
  EXPECT_EQ(transport_.SentCount(), 3u);

  // The device answers the last frame a second time: the end is reported again.
  transport_.Queue(Frame({CMD_PROGRAM, 0}));
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(sink_.Take().size(), 1u);
  EXPECT_EQ(transport_.SentCount(), 3u);
}

TEST_F(EngineTest, EveryFrameOfTheStreamKeepsTheFirstFramesTriesAndDelay) {
  engine_.LoadImageReader();
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  PassUntilSent();
  transport_.Queue(Frame({CMD_PROGRAM, 0}));
  const Bytes second = PassUntilSent();
  for (int i = 0; i < 3000; ++i) Pass();
  const auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 1u + 3u);  // the second frame, three times, the same bytes each time
  EXPECT_EQ(BodyOf(sent[1]), second);
  EXPECT_EQ(sent[3], sent[1]);
  EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
}

TEST_F(EngineTest, WorkflowBuildMidStreamStartsAgainFromTheFirstRecord) {
  engine_.LoadImageReader();
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  const Bytes first = PassUntilSent();
  transport_.Queue(Frame({CMD_PROGRAM, 0}));
  PassUntilSent();
  EXPECT_EQ(Progress().first, 22u);
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  EXPECT_EQ(Progress().first, 11u);
  EXPECT_EQ(PassUntilSent(), first);
}

TEST_F(EngineTest, LateAnswerToTheLastTryIsHandledAndNotReportedAsMissing) {
  engine_.LoadImageReader();
  engine_.BuildCommand(CMD_PROGRAM, 1, 500);
  Pass();
  Pass();  // the only try is spent: the flag goes up here
  transport_.Queue(Frame({CMD_PROGRAM, 0}));
  Pass();
  Pass();
  // The stream goes on with the next frame, and nothing says the first one failed.
  EXPECT_EQ(transport_.SentCount(), 2u);
  EXPECT_TRUE(sink_.Take().empty());
  // The second frame, unanswered, is the one reported.
  Pass();
  EXPECT_EQ(sink_.Take(), (std::vector<Event>{{Event::NoReply, CMD_PROGRAM, {}}}));
}

TEST_F(EngineTest, LateVersionReplyAfterTheFlagWasRaisedIsAReplyAndNotAMissingOne) {
  engine_.BuildCommand(CMD_GET_VERSION, 1, 200);
  Pass();
  Pass();  // the only try is spent: the flag goes up here
  ASSERT_EQ(engine_.State().noReply, 1);
  transport_.Queue(Frame({CMD_GET_VERSION, 1, 4}));
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(KindsAndCodes(sink_.Take()),
            (std::vector<std::pair<Event::Kind, uint8_t>>{{Event::Reply, CMD_GET_VERSION}}));
}

TEST_F(EngineTest, AFlagLeftRaisedIsNotBlamedOnTheNextCommand) {
  engine_.BuildCommand(CMD_GET_VERSION, 1, 200);
  Pass();
  Pass();  // the flag for the unanswered version request goes up
  ASSERT_EQ(engine_.State().noReply, 1);
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(transport_.SentCount(), 2u);
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(EngineTest, MissingAnswerToRunAppIsNotReportedAgainstTheNextCommand) {
  engine_.BuildCommand(CMD_RUN_APP, 3, 5000);
  Pass();
  Pass();  // the flag for the unanswered start command goes up
  engine_.BuildCommand(CMD_GET_VERSION, 30, 200);
  Pass();  // the version request goes out
  transport_.Queue(Frame({CMD_GET_VERSION, 1, 4}));
  for (int i = 0; i < 5; ++i) Pass();
  const auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Reply);
}

// A PC that is not on the device's network: every send fails, for one reason.
class UnreachableTest : public EngineTest, public ::testing::WithParamInterface<SendError> {};

TEST_P(UnreachableTest, EverySendFailingForOneCauseNamesItAndTheTriesGoOn) {
  const SendError cause = GetParam();
  transport_.ScriptSends({cause, cause, cause});
  ASSERT_TRUE(engine_.BuildCommand(CMD_ERASE, 3, 5000));
  EXPECT_EQ(engine_.UnreachableCause(CMD_ERASE), SendError::None);  // nothing sent yet
  Pass();
  EXPECT_EQ(engine_.UnreachableCause(CMD_ERASE), cause);
  EXPECT_EQ(engine_.UnreachableCause(CMD_GET_VERSION), SendError::None);  // not current
  for (int i = 0; i < 40; ++i) Pass(1000);
  // A failed send is a try all the same: three of them, then the usual report.
  EXPECT_EQ(transport_.SentCount(), 3u);
  EXPECT_EQ(KindsAndCodes(sink_.Take()),
            (std::vector<std::pair<Event::Kind, uint8_t>>{{Event::NoReply, CMD_ERASE}}));
  EXPECT_EQ(engine_.UnreachableCause(CMD_ERASE), cause);
  EXPECT_EQ(engine_.GetCounters().sendFailures, 3u);
  EXPECT_EQ(engine_.GetCounters().sends, 3u);
  // A new command starts with a clean slate.
  engine_.BuildCommand(CMD_GET_VERSION, 30, 200);
  EXPECT_EQ(engine_.UnreachableCause(CMD_GET_VERSION), SendError::None);
  EXPECT_EQ(engine_.UnreachableCause(CMD_ERASE), SendError::None);
}
INSTANTIATE_TEST_SUITE_P(Causes, UnreachableTest,
                         ::testing::Values(SendError::NetworkUnreachable,
                                           SendError::HostUnreachable, SendError::NotPermitted));

struct SendScript {
  const char* name;
  std::vector<SendError> results;     // of the command's sends, in order
  std::vector<SendError> causeAfter;  // UnreachableCause after each of them
};

TEST_F(EngineTest, OnlySendsThatAllFailedTheSameNamedWayGiveACause) {
  using enum SendError;
  const SendScript scripts[] = {
      {"other failures", {Other, Other, Other}, {None, None, None}},
      {"mixed causes",
       {NetworkUnreachable, HostUnreachable, HostUnreachable},
       {NetworkUnreachable, None, None}},
      {"one success among failures",
       {NotPermitted, None, NotPermitted},
       {NotPermitted, None, None}},
      {"a success first", {None, HostUnreachable, HostUnreachable}, {None, None, None}},
      {"all sent", {None, None, None}, {None, None, None}},
  };
  for (const SendScript& script : scripts) {
    SCOPED_TRACE(script.name);
    FakeTransport transport;
    CLoaderEngine engine(table_.Table(), clock_, transport);
    for (SendError result : script.results) transport.ScriptSends({result});
    ASSERT_TRUE(engine.BuildCommand(CMD_GET_VERSION, 3, 200));
    size_t failures = 0;
    for (size_t i = 0; i < script.results.size(); ++i) {
      while (transport.SentCount() == i) {
        engine.ServiceReceive();
        engine.ServiceTransmit();
        clock_.Advance(50);
      }
      EXPECT_EQ(engine.UnreachableCause(CMD_GET_VERSION), script.causeAfter[i]) << "send " << i;
      failures += script.results[i] != None;
    }
    EXPECT_EQ(engine.GetCounters().sendFailures, failures);
  }
}

TEST_F(EngineTest, EachNewCommandAndEachFrameOfTheStreamStartsItsOwnCause) {
  using enum SendError;
  transport_.ScriptSends({NetworkUnreachable, HostUnreachable});
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
  Pass();
  ASSERT_EQ(engine_.UnreachableCause(CMD_ERASE), NetworkUnreachable);
  engine_.BuildCommand(CMD_GET_VERSION, 3, 200);
  EXPECT_EQ(engine_.UnreachableCause(CMD_GET_VERSION), None);
  PassUntilSent();
  EXPECT_EQ(engine_.UnreachableCause(CMD_GET_VERSION), HostUnreachable);

  // The next frame of the stream, built by the reply, counts its own sends.
  transport_.ScriptSends({NotPermitted, HostUnreachable});
  engine_.LoadImageReader();
  engine_.BuildCommand(CMD_PROGRAM, 3, 500);
  PassUntilSent();
  ASSERT_EQ(engine_.UnreachableCause(CMD_PROGRAM), NotPermitted);
  transport_.Queue(Frame({CMD_PROGRAM, 0}));
  Pass();
  EXPECT_EQ(transport_.SentCount(), 4u);
  EXPECT_EQ(engine_.UnreachableCause(CMD_PROGRAM), HostUnreachable);
}

TEST_F(EngineTest, CrcRequestCarriesTheImageRangeAndGetImageCrcAgrees) {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  engine_.ImageRange(start, length, crc);
  ASSERT_TRUE(engine_.BuildCommand(CMD_READ_CRC, 3, 5000));
  const Bytes body = PassUntilSent();
  ASSERT_EQ(body.size(), 11u);
  EXPECT_EQ(body[0], CMD_READ_CRC);
  auto le = [&](int at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | body[at + i];
    return v;
  };
  EXPECT_EQ(le(1, 4), 0x9D000000u);
  EXPECT_EQ(le(5, 4), 23u * 4);
  EXPECT_EQ(le(9, 2), crc);
  EXPECT_EQ(engine_.GetImageCrc(), crc);
}

class OneRecordEngineTest : public EngineTest {
 protected:
  OneRecordEngineTest() : EngineTest({":020000041d00dd", Record(0x00, 1, {0xaa, 0xbb, 0xcc})}) {}
};

TEST_F(OneRecordEngineTest, CrcRequestPayloadIsLittleEndian) {
  // One 3-byte record at 0x1D000001: the range is the word at 0x9D000000.
  ASSERT_TRUE(engine_.BuildCommand(CMD_READ_CRC, 3, 5000));
  const Bytes body = PassUntilSent();
  const uint16_t crc = engine_.GetImageCrc();
  EXPECT_EQ(body, (Bytes{CMD_READ_CRC, 0x00, 0x00, 0x00, 0x9D, 0x04, 0x00, 0x00, 0x00,
                         static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}));
  const uint8_t word[] = {0xFF, 0xaa, 0xbb, 0xcc};
  EXPECT_EQ(crc, ComputeCrc16(word, 4));
}

// The link belongs to the transport: an engine given one opens and closes it there, and never a
// socket of its own beside it.
TEST_F(EngineTest, OpensAndClosesTheTransportItWasGivenAndNoSocketOfItsOwn) {
#ifdef __linux__
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = descriptors();
#endif
  ASSERT_TRUE(engine_.OpenLink(6234, 0x0100007F));
  EXPECT_TRUE(transport_.IsOpen());
  EXPECT_TRUE(engine_.IsLinkOpen());
#ifdef __linux__
  EXPECT_EQ(descriptors(), before);
#endif
  engine_.CloseLink();
  EXPECT_FALSE(transport_.IsOpen());
  EXPECT_FALSE(engine_.IsLinkOpen());
}

}  // namespace
}  // namespace velmar::test
