// The three resend schedules alone, against a silent device: when each resend goes out and
// when the command is given up, as the engine asks them (each wait running out one tick after
// it falls due, as the engine's passes see it).
#include "engine/resend_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/early_crc_copies.h"
#include "engine/fixed_tries.h"
#include "engine/resend_timer.h"

namespace velmar::test {
namespace {

struct Silence {
  std::vector<uint64_t> resendsAtMs;  // after the first send, at 0
  bool givenUp;                       // by the schedule, before another resend was due
};

// Runs a schedule from a first send at 0 until it gives up or `maxResends` went out.
Silence AgainstSilence(IResendSchedule& schedule, size_t maxResends) {
  Silence run{{}, false};
  uint64_t dueMs = schedule.FirstWaitMs();
  while (run.resendsAtMs.size() < maxResends) {
    const uint64_t now = dueMs + 1;
    const std::optional<uint64_t> next = schedule.ResendDue(now, 0);
    if (!next) {
      run.givenUp = true;
      break;
    }
    run.resendsAtMs.push_back(now);
    EXPECT_GT(*next, now) << "a resend due before it went out";
    dueMs = *next;
  }
  return run;
}

TEST(ResendSchedule, EachScheduleResendsAndGivesUpAsItsFlowRequires) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IResendSchedule>()> make;
    uint16_t tries;  // as built
    uint16_t expectedTries;
    uint32_t firstWaitMs;
    std::vector<uint64_t> resendsAtMs;
    bool givenUp;  // by time; otherwise the engine ends it when the tries have gone out
    bool endsByTime;
  } cases[] = {
      {"the window's program frame: 500 ms apart, its three tries counted",
       [] {
         auto s = std::make_unique<CFixedTries>();
         s->Arm(500);
         return s;
       },
       3,
       3,
       500,
       {501, 1002},
       false,
       false},
      {"a CRC request's early copies: doubling from 250 ms, given up at its 10 s",
       [] {
         auto s = std::make_unique<CEarlyCrcCopies>();
         s->Arm(250, 5000, 3);
         return s;
       },
       3,
       3,
       250,
       {251, 752, 1753, 3754, 7755},
       true,
       true},
      {"the command line's timed frame before any answer: 250, 500, 1000, given up at 1.5 s",
       [] { return std::make_unique<CResendTimer>(kAdaptiveResend); },
       3,
       UINT16_MAX,
       250,
       {251, 752},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = c.make();
    EXPECT_EQ(schedule->TriesFor(c.tries), c.expectedTries);
    EXPECT_EQ(schedule->FirstWaitMs(), c.firstWaitMs);
    EXPECT_EQ(schedule->EndsByTime(), c.endsByTime);
    // One resend more is allowed for: a schedule that gives up must do so instead of it.
    const Silence run = AgainstSilence(*schedule, c.resendsAtMs.size() + (c.givenUp ? 1 : 0));
    EXPECT_EQ(run.resendsAtMs, c.resendsAtMs);
    EXPECT_EQ(run.givenUp, c.givenUp);
    // Once given up, it stays so.
    if (c.givenUp) {
      EXPECT_FALSE(schedule->ResendDue(20000, 0).has_value());
    }
  }
}

TEST(ResendSchedule, TheTimedFramesGiveUpExactly1500MsAfterTheFirstSend) {
  CResendTimer timer(kAdaptiveResend);
  EXPECT_EQ(kAdaptiveResend.giveUpMs, 1500);
  // A resend's wait is cut at the give-up time, however long the backed-off wait would be.
  ASSERT_EQ(timer.ResendDue(751, 0), std::optional<uint64_t>(1251));
  EXPECT_EQ(timer.ResendDue(1252, 0), std::optional<uint64_t>(1500));
  EXPECT_TRUE(timer.ResendDue(1499, 0).has_value());
  EXPECT_FALSE(timer.ResendDue(1500, 0).has_value());
  // Counted from the frame's own first send, not from the stream's start.
  EXPECT_TRUE(timer.ResendDue(2000, 1000).has_value());
  EXPECT_FALSE(timer.ResendDue(2500, 1000).has_value());
}

TEST(ResendSchedule, EarlyCopiesArmOnlyWhereTheyCanComeEarly) {
  const struct {
    uint16_t earlyMs, delayMs, tries;
    bool armed;
  } cases[] = {
      {250, 5000, 3, true},   {0, 5000, 3, false},  // no early wait asked
      {5000, 5000, 3, false},                       // no sooner than the fixed delay
      {6000, 5000, 3, false},                       // later than it
      {250, 5000, 1, false},                        // one try: nothing to send again
  };
  for (const auto& c : cases) {
    CEarlyCrcCopies copies;
    copies.Arm(c.earlyMs, c.delayMs, c.tries);
    EXPECT_EQ(copies.Armed(), c.armed) << c.earlyMs << " " << c.delayMs << " " << c.tries;
    copies.Disarm();
    EXPECT_FALSE(copies.Armed());
  }
}

}  // namespace
}  // namespace velmar::test
