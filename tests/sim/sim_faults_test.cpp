/*
 * Checks that each fault the simulator can inject has the effect a client would see and is counted
 * in its statistics. A test sets fault options, starts a CBootloaderSim on a loopback port, sends
 * commands through a CSimTestClient and compares the datagrams that come back with the counters.
 * Simple faults run as rows of one parameterized test; those that need timing, several commands or
 * a fixed seed have tests of their own. A test that expects silence has to wait for a quiet gap
 * before it reads the counters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "link/commands.h"
#include "tests/sim/sim_test_client.h"
#include "tests/sim/test_records.h"
#include "tools/sim/bootloader_sim.h"

namespace velmar::sim {
namespace {

using namespace std::chrono_literals;
using test::CSimTestClient;
using test::Datagram;
using Bytes = std::vector<uint8_t>;

constexpr auto kQuiet = 300ms;  // no further datagram for this long: the exchange is over

// Port 0 lets the system pick a free port, so tests must ask sim.Port() for the real one after
// Start. The fixed seed makes the random faults repeat from run to run.
SimOptions Loopback() {
  SimOptions o;
  o.port = 0;
  o.seed = 7;
  return o;
}

// What one version request brings back, with the simulator that answered it.
struct Outcome {
  std::vector<Datagram> datagrams;
  SimStats stats;
  uint16_t port = 0;
  uint16_t replyPort = 0;
};

// Each request waits out its quiet gap before the next is sent, so replies cannot mix and the
// counters are read once the last exchange has settled. Start is checked with EXPECT_TRUE because
// the fatal ASSERT macros cannot be used in a function that returns a value.
Outcome AskVersion(const SimOptions& options, int requests = 1) {
  CBootloaderSim sim(options);
  EXPECT_TRUE(sim.Start());
  CSimTestClient client;
  Outcome out;
  for (int i = 0; i < requests; ++i) {
    client.SendCommand(sim.Port(), CMD_GET_VERSION);
    for (auto& d : client.ReceiveAll(kQuiet)) out.datagrams.push_back(std::move(d));
  }
  out.stats = sim.Stats();
  out.port = sim.Port();
  out.replyPort = sim.ReplyPort();
  return out;
}

const Bytes kGoodReply = CSimTestClient::Encode(CMD_GET_VERSION, Bytes{1, 4});

// The loop runs over the length of a, so b must be at least as long; the caller asserts equal
// sizes first.
int BitsDiffering(const Bytes& a, const Bytes& b) {
  int bits = 0;
  for (size_t i = 0; i < a.size(); ++i) bits += __builtin_popcount(a[i] ^ b[i]);
  return bits;
}

// One row of the table: set changes the default options, requests says how many version requests
// to send, and check judges what came back.
struct FaultCase {
  const char* name;
  std::function<void(SimOptions&)> set;
  int requests;
  std::function<void(const Outcome&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class SimFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFault, DoesWhatItSays) {
  const FaultCase& c = GetParam();
  SimOptions options = Loopback();
  c.set(options);
  c.check(AskVersion(options, c.requests));
}

// Rates of 1 make a fault certain, so a single request is enough to show it. The name of a row
// becomes part of the test's name and may hold only letters, digits and underscores.
const FaultCase kFaultCases[] = {
    {"LossInDropsTheRequestBeforeDecoding", [](SimOptions& o) { o.lossIn = 1; }, 1,
     [](const Outcome& r) {
       EXPECT_TRUE(r.datagrams.empty());
       EXPECT_EQ(r.stats.faults.lostIn, 1u);
       // No good frame is counted because the request was dropped before decoding; with a lost
       // reply, in the next row, the frame does count.
       EXPECT_EQ(r.stats.GoodFrames(), 0u);
     }},
    {"LossOutExecutesButDropsTheReply", [](SimOptions& o) { o.lossOut = 1; }, 1,
     [](const Outcome& r) {
       EXPECT_TRUE(r.datagrams.empty());
       EXPECT_EQ(r.stats.faults.lostOut, 1u);
       EXPECT_EQ(r.stats.framesByCommand[CMD_GET_VERSION], 1u);
     }},
    {"DuplicateSendsTheReplyTwice", [](SimOptions& o) { o.duplicate = 1; }, 1,
     [](const Outcome& r) {
       ASSERT_EQ(r.datagrams.size(), 2u);
       EXPECT_EQ(r.datagrams[0].bytes, kGoodReply);
       EXPECT_EQ(r.datagrams[1].bytes, kGoodReply);
     }},
    {"CorruptFlipsOneBitOfTheReply", [](SimOptions& o) { o.corrupt = 1; }, 1,
     [](const Outcome& r) {
       ASSERT_EQ(r.datagrams.size(), 1u);
       // Must be fatal, since BitsDiffering indexes both byte strings by the length of the first.
       ASSERT_EQ(r.datagrams[0].bytes.size(), kGoodReply.size());
       EXPECT_EQ(BitsDiffering(r.datagrams[0].bytes, kGoodReply), 1);
       EXPECT_EQ(r.stats.faults.corrupted, 1u);
     }},
    {"SplitSendsTheReplyAsTwoDatagrams", [](SimOptions& o) { o.split = 1; }, 1,
     [](const Outcome& r) {
       ASSERT_EQ(r.datagrams.size(), 2u);
       EXPECT_FALSE(r.datagrams[0].bytes.empty());
       EXPECT_FALSE(r.datagrams[1].bytes.empty());
       Bytes joined = r.datagrams[0].bytes;
       joined.insert(joined.end(), r.datagrams[1].bytes.begin(), r.datagrams[1].bytes.end());
       EXPECT_EQ(joined, kGoodReply);
     }},
    {"OtherPortAnswersFromASecondSocket", [](SimOptions& o) { o.otherPort = true; }, 1,
     [](const Outcome& r) {
       ASSERT_EQ(r.datagrams.size(), 1u);
       EXPECT_EQ(r.datagrams[0].bytes, kGoodReply);
       EXPECT_NE(r.datagrams[0].sourcePort, r.port);
       EXPECT_EQ(r.datagrams[0].sourcePort, r.replyPort);
     }},
    {"SilentNeverAnswersButCounts", [](SimOptions& o) { o.silent = true; }, 2,
     [](const Outcome& r) {
       EXPECT_TRUE(r.datagrams.empty());
       EXPECT_EQ(r.stats.framesByCommand[CMD_GET_VERSION], 2u);
       EXPECT_EQ(r.stats.faults.silenced, 2u);
     }},
    {"StopAfterAnswersThatManyFramesThenGoesSilent", [](SimOptions& o) { o.stopAfterFrames = 2; },
     4,
     [](const Outcome& r) {
       // Of four requests the first two are answered and the other two are counted as silenced.
       EXPECT_EQ(r.datagrams.size(), 2u);
       EXPECT_EQ(r.stats.faults.silenced, 2u);
     }},
    {"NoFaultAnswersOnceFromTheListeningPort", [](SimOptions&) {}, 1,
     [](const Outcome& r) {
       ASSERT_EQ(r.datagrams.size(), 1u);
       EXPECT_EQ(r.datagrams[0].bytes, kGoodReply);
       EXPECT_EQ(r.datagrams[0].sourcePort, r.port);
       EXPECT_EQ(r.stats.faults.Total(), 0u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(SimFaults, WrongCrcAnswersADifferentCrcThanTheFlashHas) {
  for (const bool wrong : {false, true}) {
    SimOptions o = Loopback();
    o.wrongCrc = wrong;
    CBootloaderSim sim(o);
    ASSERT_TRUE(sim.Start());
    CSimTestClient client;
    // 16 erased bytes from 0x9D000000.
    const Bytes request = {0x00, 0x00, 0x00, 0x9D, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint16_t flashCrc = test::ReferenceCrc16(Bytes(16, 0xFF));
    const auto reply = client.Exchange(sim.Port(), CMD_READ_CRC, request);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 3u);
    // The reply is the command code followed by the CRC, low byte first: bytes 0x34 0x12 would
    // give 0x1234.
    const uint16_t answered = static_cast<uint16_t>((*reply)[1] | (*reply)[2] << 8);
    EXPECT_EQ(answered == flashCrc, !wrong);
    EXPECT_EQ(sim.Stats().faults.wrongCrc, wrong ? 1u : 0u);
  }
}

// An error answer, or a code byte changed on the way: a good frame, with another code.
TEST(SimFaults, OtherCodeAnswersWithAnotherCommandCodeInAGoodFrame) {
  SimOptions o = Loopback();
  o.otherCode = 1;
  CBootloaderSim sim(o);
  ASSERT_TRUE(sim.Start());
  CSimTestClient client;
  std::set<uint8_t> codes;
  uint64_t crcCodes = 0;
  for (int i = 0; i < 40; ++i) {
    // Only a frame whose CRC matches its new code completes here.
    const auto reply = client.Exchange(sim.Port(), CMD_GET_VERSION);
    ASSERT_TRUE(reply.has_value()) << "request " << i;
    ASSERT_EQ(reply->size(), 3u);
    codes.insert((*reply)[0]);
    // The comparison adds 1 for a reply that carries the CRC command's code, which is the share
    // the simulator counts apart in otherCodeCrc.
    crcCodes += (*reply)[0] == CMD_READ_CRC;
    EXPECT_EQ(Bytes(reply->begin() + 1, reply->end()), (Bytes{1, 4})) << "the payload is kept";
  }
  // Every other code of 0 to 5 turns up; the right one never does.
  EXPECT_EQ(codes, (std::set<uint8_t>{0, CMD_ERASE, CMD_PROGRAM, CMD_READ_CRC, CMD_RUN_APP}));
  EXPECT_EQ(sim.Stats().faults.otherCode, 40u);
  EXPECT_EQ(sim.Stats().faults.otherCodeCrc, crcCodes);
  // otherCodeCrc is a part of otherCode and must not be added to the total again. The set above
  // shows that it is not zero, so counting it twice would give more than 40.
  EXPECT_EQ(sim.Stats().faults.Total(), 40u);
}

// A lost start is the one loss the host cannot see (the start is never answered), so the
// simulator counts it apart for whoever judges the outcome.
TEST(SimFaults, LossInCountsALostStartApart) {
  SimOptions o = Loopback();
  o.lossIn = 1;
  CBootloaderSim sim(o);
  ASSERT_TRUE(sim.Start());
  CSimTestClient client;
  client.SendCommand(sim.Port(), CMD_GET_VERSION);
  client.SendCommand(sim.Port(), CMD_RUN_APP);
  // The result is not needed; the wait gives the simulator time to take both requests before the
  // counters are read.
  client.ReceiveAll(kQuiet);
  const SimStats stats = sim.Stats();
  EXPECT_EQ(stats.faults.lostIn, 2u);
  // Both requests are lost, but only the run-app one is a lost start, so lostStarts is a subset of
  // lostIn.
  EXPECT_EQ(stats.faults.lostStarts, 1u);
  EXPECT_EQ(stats.runAppCount, 0u);
}

TEST(SimFaults, LatencyDelaysRepliesWithoutHoldingUpReceipt) {
  SimOptions o = Loopback();
  o.latencyMs = 300;
  CBootloaderSim sim(o);
  ASSERT_TRUE(sim.Start());
  CSimTestClient client;
  const auto sent = std::chrono::steady_clock::now();
  client.SendCommand(sim.Port(), CMD_GET_VERSION);
  // Sent at once after the first, so both delays run side by side and both replies fall due about
  // 300 ms after the sends.
  client.SendCommand(sim.Port(), CMD_GET_VERSION);
  ASSERT_TRUE(client.ReceiveReply(3s).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  ASSERT_TRUE(client.ReceiveReply(3s).has_value());
  // Served one after the other, the second reply would come 600 ms after the send.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 550ms);
  EXPECT_EQ(sim.Stats().faults.delayed, 2u);
}

TEST(SimFaults, JitterKeepsEveryReplyWithinLatencyPlusJitter) {
  SimOptions o = Loopback();
  o.latencyMs = 50;
  o.jitterMs = 100;
  CBootloaderSim sim(o);
  ASSERT_TRUE(sim.Start());
  CSimTestClient client;
  for (int i = 0; i < 5; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Exchange(sim.Port(), CMD_GET_VERSION, {}, 3s).has_value());
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 50ms);
    // The upper limit is far above the 50 + 100 = 150 ms the options allow, which leaves room for
    // a slow scheduler.
    EXPECT_LT(took, 1500ms);
  }
}

// A station in power save: a share of the answers leaves about a beacon interval late, and
// none is lost. 30 exchanges at a share of 0.25 all but surely hit both kinds.
TEST(SimFaults, LateAnswersComeLateMsLaterAndNoneIsLost) {
  SimOptions o = Loopback();
  o.late = 0.25;
  o.lateMs = 400;
  CBootloaderSim sim(o);
  ASSERT_TRUE(sim.Start());
  CSimTestClient client;
  int late = 0;
  for (int i = 0; i < 30; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Exchange(sim.Port(), CMD_GET_VERSION, {}, 3s).has_value()) << i;
    const auto took = std::chrono::steady_clock::now() - sent;
    // No answer may take between 300 and 400 ms, so this threshold sorts late from on time without
    // doubt and the count can be compared exactly with the simulator's.
    if (took >= 400ms) ++late;
    // An answer on time comes well before the delay; a late one not long after it.
    EXPECT_TRUE(took < 300ms || (took >= 400ms && took < 2000ms)) << i;
  }
  EXPECT_EQ(static_cast<uint64_t>(late), sim.Stats().faults.late);
  // With a share of 0.25, the chance that none of 30 answers is late is 0.75 to the power of 30,
  // about 0.02 percent.
  EXPECT_GT(late, 0);
  EXPECT_LT(late, 30);
  EXPECT_EQ(sim.Stats().repliesSent, 30u);
}

// A run of mixed faults, as the datagrams a client sees and the simulator's counters.
std::pair<std::vector<Bytes>, SimStats> MixedRun(uint64_t seed) {
  SimOptions o = Loopback();
  o.seed = seed;
  o.lossIn = 0.2;
  o.lossOut = 0.2;
  o.duplicate = 0.3;
  o.corrupt = 0.3;
  o.split = 0.3;
  CBootloaderSim sim(o);
  EXPECT_TRUE(sim.Start());
  CSimTestClient client;
  std::vector<Bytes> seen;
  for (int i = 0; i < 20; ++i) {
    client.SendCommand(sim.Port(), CMD_GET_VERSION);
    // Once the request is taken its replies are on their way; then a short quiet gap suffices.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Waiting for the simulator to take request i + 1 keeps the requests in step, so both runs of
    // a seed meet the same sequence. The deadline keeps a request that never arrives from hanging
    // the test.
    while (sim.Stats().datagramsIn < static_cast<uint64_t>(i + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    for (auto& d : client.ReceiveAll(100ms)) seen.push_back(std::move(d.bytes));
  }
  return {seen, sim.Stats()};
}

TEST(SimFaults, TheSameSeedGivesTheSameFaultsAndAnotherSeedOthers) {
  const auto [first, firstStats] = MixedRun(42);
  const auto [second, secondStats] = MixedRun(42);
  const auto [other, otherStats] = MixedRun(43);
  EXPECT_EQ(first, second);
  EXPECT_EQ(firstStats.faults.Total(), secondStats.faults.Total());
  EXPECT_EQ(firstStats.faults.corrupted, secondStats.faults.corrupted);
  // Two runs without any faults would also be equal, so this shows that the comparisons above had
  // something to compare.
  EXPECT_GT(firstStats.faults.Total(), 0u);
  EXPECT_NE(first, other);
}

}  // namespace
}  // namespace velmar::sim
