// The checked stream's own rules, each on the unit that decides it: the checkpoint policy (where
// a repair goes, what the next check asks), the CRC timing (what a device's answers show), the
// final check (when an answer to the last question is the device's own). All pure: no engine,
// no thread, times given.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "link/crc16.h"
#include "tests/support/test_support.h"
#include "upgrade/checkpoint_policy.h"
#include "upgrade/crc_timing.h"
#include "upgrade/final_check.h"
#include "upgrade/stream_layout.h"

namespace velmar {
namespace {

using Bytes = std::vector<uint8_t>;

// 40 frames of 11 data records from one base record, then the end of file; descending puts the
// second half below the first (a release the layout cannot search).
std::vector<std::string> Lines(bool descending) {
  std::vector<std::string> lines = {test::LinearAddress(descending ? 0x1d01 : 0x1d00)};
  uint16_t address = 0;
  for (int row = 0; row < 40 * 11 - 3; ++row) {
    if (row == 20 * 11 - 1) {
      lines.push_back(test::LinearAddress(descending ? 0x1d00 : 0x1d01));
      address = 0;
    }
    Bytes data(16);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(row * 5 + i);
    lines.push_back(test::Record(0x00, address, data));
    address = static_cast<uint16_t>(address + 16);
  }
  lines.push_back(":00000001FF");
  return lines;
}

// The policy against a device model: it holds every frame sent but the `missing` ones.
class PolicyRules : public ::testing::TestWithParam<bool> {
 protected:
  const test::TestRows rows_{Lines(GetParam())};
  const CStreamLayout layout_{rows_.Table()};
  CCheckpointPolicy policy_{layout_, 8};
  std::set<uint32_t> missing_;
  uint32_t sent_ = 0;  // frames [0, sent_) went out

  uint16_t DeviceCrc(const CCheckpointPolicy::CrcAsk& ask) const {
    std::vector<uint8_t> flash(layout_.Range().length, 0xFF);
    for (uint32_t k = 0; k < sent_; ++k)
      if (missing_.count(k) == 0) layout_.Write(k, k + 1, flash);
    return ComputeCrc16(flash.data() + (ask.start - layout_.Range().start), ask.length);
  }
  // The stream stops before `next`; the device answers until the policy decides the stream.
  CCheckpointPolicy::Decision StopAt(uint32_t next, int* asks = nullptr) {
    sent_ = std::max(sent_, next);
    CCheckpointPolicy::Decision d = policy_.Answer(DeviceCrc(policy_.Stop(next)));
    for (int n = 0; d.next == CCheckpointPolicy::Next::Ask && n < 64; ++n) {
      if (asks != nullptr) ++*asks;
      d = policy_.Answer(DeviceCrc(d.ask));
    }
    return d;
  }
  // Frame `frame` goes out again and takes: the device holds it now.
  void Resend(uint32_t frame) { missing_.erase(frame); }
};

TEST_P(PolicyRules, OnlyAReleaseThatCannotBeSearchedStopsForACheckAfterEveryResend) {
  ASSERT_EQ(layout_.Frames(), 40u);
  EXPECT_EQ(layout_.Ascending(), !GetParam());
  ASSERT_EQ(policy_.Start(0), 8u);
  const auto d = StopAt(8);
  EXPECT_EQ(d.next, CCheckpointPolicy::Next::Continue);
  EXPECT_EQ(d.pauseAt, 16u);
  EXPECT_EQ(d.afterResend, GetParam()) << "a searchable hole costs a few small requests later";
}

TEST_P(PolicyRules, AMissingFrameIsFoundAndSentAloneOrTheWindowAgainWhereItCannotBeSearched) {
  for (const uint32_t hole : {8u, 11u, 15u}) {
    SCOPED_TRACE("frame " + std::to_string(hole) + " missing");
    policy_.Start(0);
    missing_ = {hole};
    sent_ = 0;
    const uint32_t resentBefore = policy_.FramesResent();
    ASSERT_EQ(StopAt(8).next, CCheckpointPolicy::Next::Continue);
    int asks = 0;
    auto d = StopAt(16, &asks);
    ASSERT_EQ(d.next, CCheckpointPolicy::Next::SeekTo);
    if (GetParam()) {
      EXPECT_EQ(d.frame, 8u) << "back to the last match";
      EXPECT_EQ(d.pauseAt, 16u) << "checked at the high-water mark";
      EXPECT_EQ(asks, 0);
      continue;
    }
    EXPECT_EQ(d.frame, hole);
    EXPECT_EQ(d.pauseAt, hole + 1) << "that frame alone";
    EXPECT_LE(asks, 3) << "eight frames halved";
    Resend(hole);
    d = StopAt(hole + 1);
    // On from the high-water mark, nothing else again.
    EXPECT_EQ(d.next,
              hole + 1 == 16 ? CCheckpointPolicy::Next::Continue : CCheckpointPolicy::Next::SeekTo);
    EXPECT_EQ(d.frame, 16u);
    EXPECT_EQ(policy_.FramesResent() - resentBefore, 1u);
  }
}

TEST_P(PolicyRules, ARepairSeeksBackToTheFrameBeforeTheUnansweredOneNotToTheLastMatch) {
  if (!GetParam()) GTEST_SKIP() << "a searched release sends one frame again, not a window";
  policy_.Start(0);
  StopAt(8);
  missing_ = {10};
  auto d = StopAt(16);
  ASSERT_EQ(d.frame, 8u);
  // While the window goes out again, frame 12 stays unanswered: the frames before it were
  // answered in this repair, so only from the one before it on is sent again.
  Resend(10);
  missing_ = {12};
  d = policy_.Answer(static_cast<uint16_t>(policy_.Stop(13).crc ^ 1));
  ASSERT_EQ(d.next, CCheckpointPolicy::Next::SeekTo);
  EXPECT_EQ(d.frame, 12u);
}

TEST_P(PolicyRules, AMatchAfterARepairAsksNextOnlyForTheSpanSinceIt) {
  policy_.Start(0);
  StopAt(8);
  missing_ = {12};
  StopAt(16);
  Resend(12);
  const auto d = StopAt(GetParam() ? 16 : 13);
  ASSERT_NE(d.next, CCheckpointPolicy::Next::GiveUp);
  EXPECT_EQ(policy_.Stop(24).start, layout_.Range().start + (layout_.Written(16, 24).lo & ~3u));
}

TEST_P(PolicyRules, AFrameThatNeverTakesGivesUpWithinOneWindowsFrames) {
  policy_.Start(0);
  StopAt(8);
  missing_ = {12};  // never resent: it never takes
  CCheckpointPolicy::Decision d{};
  uint32_t next = 16;
  for (int stops = 0; stops < 100; ++stops) {
    d = StopAt(next);
    if (d.next != CCheckpointPolicy::Next::SeekTo) break;
    next = d.pauseAt;
  }
  EXPECT_EQ(d.next, CCheckpointPolicy::Next::GiveUp);
  EXPECT_EQ(policy_.JumpsBack(), CCheckpointPolicy::kJumpsPerWindow);
  EXPECT_LE(policy_.FramesResent(), CCheckpointPolicy::kJumpsPerWindow * 8);
  EXPECT_FALSE(policy_.Confirmed());
}

INSTANTIATE_TEST_SUITE_P(Releases, PolicyRules, ::testing::Values(false, true),
                         [](const auto& param) {
                           return param.param ? "Descending" : "Ascending";
                         });

TEST(CrcTimingRules, OnlyAnAnswerToARequestSentOnceTellsTheDevicesTime) {
  const Tries asked{3, 5000};
  CCrcTiming timing;
  // Before any measure a checkpoint's first copy waits a quarter second.
  EXPECT_EQ(timing.CheckpointTries(asked, 16 * 1024, 0).earlyMs, 250);
  // An answer after a copy went out may be the copy's: it tells nothing.
  timing.Answered(900, 64 * 1024, false);
  EXPECT_FALSE(timing.Measured());
  EXPECT_EQ(timing.CheckpointTries(asked, 16 * 1024, 0).earlyMs, 250);
  EXPECT_EQ(timing.Longest(), 900u) << "the longest answer counts every answer";
  // 40 ms for 16 KiB, asked once: copies after three times that and twice the link's wait.
  timing.Answered(40, 16 * 1024, true);
  EXPECT_TRUE(timing.Measured());
  EXPECT_EQ(timing.CheckpointTries(asked, 16 * 1024, 5).earlyMs, 3 * 40 + 2 * 5);
  // Four times the span, four times the wait; never below 15 ms; none past the protocol's.
  EXPECT_EQ(timing.CheckpointTries(asked, 64 * 1024, 0).earlyMs, 3 * 160);
  CCrcTiming quick;
  quick.Answered(1, 16 * 1024, true);
  EXPECT_EQ(quick.CheckpointTries(asked, 16, 0).earlyMs, 15);
  CCrcTiming slow;
  slow.Answered(4000, 16 * 1024, true);
  EXPECT_EQ(slow.CheckpointTries(asked, 16 * 1024, 0).earlyMs, 0) << "the protocol's 5 s tries";
  // And the device's time bounds the tail's parts: about a second's worth each.
  EXPECT_EQ(timing.PartWithinSecond(1u << 22), 400u * 1024);
}

TEST(CrcTimingRules, TheFinalQuestionIsAskedAgainSoonerOnlyOnceBothTimesAreKnown) {
  const Tries asked{3, 5000};
  CCrcTiming timing;
  EXPECT_EQ(timing.FinalTries(asked, 0x70000, 10.0).earlyMs, 0) << "no CRC time shown";
  timing.Answered(16, 16 * 1024, true);  // 1 ms per KiB
  EXPECT_EQ(timing.FinalTries(asked, 0x70000, std::nullopt).earlyMs, 0) << "no link time";
  EXPECT_EQ(timing.FinalTries(asked, 0x100000, 10.0).earlyMs, 10 + 2 * 1024);
  // At least a second: the whole range may take a device longer than its spans say, and a
  // device that queues would sum it again for every copy before it answers the start.
  EXPECT_EQ(timing.FinalTries(asked, 64 * 1024, 10.0).earlyMs, 1000);
  CCrcTiming slow;
  slow.Answered(64, 16 * 1024, true);  // 4 ms per KiB: 1.8 s for the release's range
  EXPECT_EQ(slow.FinalTries(asked, 471800, 10.0).earlyMs, 3695);
}

TEST(CrcTimingRules, ALateCopyIsKnownByItsValueAndOnlyForItsUnansweredSends) {
  CCrcTiming timing;
  timing.NoteCopies(0xBEEF, 2, 1000, false);
  EXPECT_TRUE(timing.SpanCopiesPending(1001));
  EXPECT_FALSE(timing.TakeStaleCopy(0xBEE0, 1001));
  EXPECT_TRUE(timing.TakeStaleCopy(0xBEEF, 1002));
  EXPECT_TRUE(timing.TakeStaleCopy(0xBEEF, 1003));
  EXPECT_FALSE(timing.TakeStaleCopy(0xBEEF, 1004)) << "two copies, two late answers";
  EXPECT_FALSE(timing.SpanCopiesPending(1004));
  // Past the allowance no copy can be answered any more.
  timing.NoteCopies(0x1234, 1, 2000, false);
  EXPECT_FALSE(timing.TakeStaleCopy(0x1234, 2000 + CCrcTiming::kAllowanceMs + 1000));
  // The probe's copies are of erased flash: never a span's.
  timing.NoteCopies(0x5555, 1, 3000, true);
  EXPECT_FALSE(timing.SpanCopiesPending(3001));
}

struct FinalCase {
  const char* name;
  bool matches;
  CFinalCheck::Before before;
  bool spanCopy;     // a copy of a span's request is unanswered
  bool unknownLate;  // requests of unknown answer (an unanswered probe) went out
  CFinalCheck::Verdict first;
};

class FinalCheckRules : public ::testing::TestWithParam<FinalCase> {};

constexpr uint16_t kImage = 0x6A6A;

TEST_P(FinalCheckRules, TheAnswerIsTakenOnlyWhenNoEarlierRequestCanHaveDrawnIt) {
  const FinalCase& c = GetParam();
  CCrcTiming timing;
  timing.Answered(20, 16 * 1024, true);  // the longest answer: 20 ms
  if (c.spanCopy) timing.NoteCopies(kImage, 1, 9000, false);
  if (c.unknownLate) timing.UnknownCopiesAfter(9000);
  CFinalCheck check(5000);
  check.Asked(10'000);
  const uint16_t crc = c.matches ? kImage : 0x1111;
  const CFinalCheck::Verdict verdict = check.Judge(crc, kImage, 10'005, c.before, timing);
  EXPECT_EQ(verdict, c.first);
  if (verdict != CFinalCheck::Verdict::Drain) return;
  // Late answers pass while it drains, twice the longest answer and half a second...
  ASSERT_TRUE(check.DrainUntilMs());
  EXPECT_EQ(*check.DrainUntilMs(), 10'005u + 2 * 20 + 500);
  EXPECT_EQ(check.Judge(kImage, kImage, 10'100, c.before, timing), CFinalCheck::Verdict::ReadPast);
  // ...then the question is asked once more, and its answer is taken whatever it says.
  check.Asked(10'545);
  EXPECT_EQ(check.Judge(0x2222, kImage, 10'550, c.before, timing), CFinalCheck::Verdict::Take);
  EXPECT_EQ(check.Asks(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalCheckRules,
    ::testing::Values(
        // Nothing but the final question was asked: its answer is its own.
        FinalCase{"OnlyTheFinalAsked", false, {}, false, false, CFinalCheck::Verdict::Take},
        // A mismatch an unanswered probe may have drawn.
        FinalCase{
            "AMismatchAfterAnUnansweredProbe", false, {}, false, true, CFinalCheck::Verdict::Drain},
        // Spans were asked: a match that a span's unanswered copy may carry is drained...
        FinalCase{"AMatchWhileASpansCopyIsOut",
                  true,
                  {true, true, false, 9990},
                  true,
                  false,
                  CFinalCheck::Verdict::Drain},
        // ...unless every frame's span matched and no span answer carried the image's CRC.
        FinalCase{"AMatchAfterConfirmedCheckpoints",
                  true,
                  {true, false, true, 9990},
                  true,
                  false,
                  CFinalCheck::Verdict::Take},
        // A match long after the last span's answer, no copy out.
        FinalCase{"AMatchLongAfterTheLastSpan",
                  true,
                  {true, true, false, 1000},
                  false,
                  false,
                  CFinalCheck::Verdict::Take},
        // A mismatch that carries a copied request's value is that copy's.
        FinalCase{"AMismatchThatIsAKnownCopy",
                  false,
                  {true, false, false, 9990},
                  false,
                  false,
                  CFinalCheck::Verdict::Drain}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(FinalCheckRules, AMismatchCarryingACopiedRequestsValueIsReadPast) {
  CCrcTiming timing;
  timing.NoteCopies(0x1111, 1, 9000, false);
  CFinalCheck check(5000);
  check.Asked(10'000);
  const CFinalCheck::Before before{true, false, false, 9990};
  EXPECT_EQ(check.Judge(0x1111, kImage, 10'001, before, timing), CFinalCheck::Verdict::ReadPast);
  EXPECT_EQ(check.Asks(), 1u) << "not asked again for a copy";
}

}  // namespace
}  // namespace velmar
