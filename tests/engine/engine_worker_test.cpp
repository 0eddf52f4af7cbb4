// The engine's real worker thread, with a scripted transport and the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "engine/loader_engine.h"
#include "engine_fakes.h"

namespace velmar::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class WorkerTest : public ::testing::Test {
 protected:
  TestRows table_{{":020000041d00dd", ":00000001FF"}};
  FakeTransport transport_;
  RecordingSink sink_;
  CLoaderEngine engine_{table_.Table(), SystemClock(), transport_};
};

TEST_F(WorkerTest, StopWorkerWithoutAWorkerReturnsAtOnce) {
  const auto t0 = steady_clock::now();
  engine_.StopWorker();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
}

TEST_F(WorkerTest, StopWorkerHoldsTheCallerForAboutOneSecond) {
  engine_.StartWorker(&sink_);
  engine_.StartWorker(&sink_);  // a second start only changes where notifications go
  const auto t0 = steady_clock::now();
  engine_.StopWorker();
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_FALSE(engine_.HasWorker());
}

TEST_F(WorkerTest, WorkerSendsAndReportsAnAnswer) {
  engine_.StartWorker(&sink_);
  engine_.BuildCommand(CMD_GET_VERSION, 30, 200);
  for (int i = 0; i < 200 && transport_.SentCount() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(5));
  transport_.Queue(Frame({CMD_GET_VERSION, 1, 4}));
  std::vector<Event> events;
  for (int i = 0; i < 200 && events.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    events = sink_.Take();
  }
  engine_.StopWorker();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, CMD_GET_VERSION);
  EXPECT_GE(transport_.SentCount(), 1u);
}

// The start command is staged just before the worker is told to stop. Wherever in its pass
// the worker is at that moment, the command must go out, and only once.
TEST_F(WorkerTest, RunAppStagedRightBeforeStopGoesOutExactlyOnce) {
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    FakeTransport transport;
    transport.SetReceiveDelayMs(round % 2 == 0 ? 0 : 10);
    CLoaderEngine engine(table_.Table(), SystemClock(), transport);
    engine.StartWorker(&sink_);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 12000));
    engine.BuildCommand(CMD_RUN_APP, 3, 5000);
    engine.StopWorker();
    EXPECT_EQ(transport.SentCount(), 1u) << "round " << round;
  }
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(WorkerTest, StopSendsNothingButAnUnsentRunApp) {
  engine_.StartWorker(&sink_);
  engine_.BuildCommand(CMD_ERASE, 3, 5000);
  std::this_thread::sleep_for(milliseconds(50));
  engine_.StopWorker();
  EXPECT_EQ(transport_.SentCount(), 1u);
}

}  // namespace
}  // namespace velmar::test
