// A short soak: seeded upgrades with a mix of faults. Every run must end in time with an
// outcome that agrees with what the simulator saw, and never start an unverified image.
#include "tests/reliability/soak.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmar {
namespace {

int RunsFromEnvironment(int fallback) {
  const char* text = std::getenv("VELMAR_SOAK_RUNS");
  return text != nullptr ? std::atoi(text) : fallback;
}

TEST(Soak, EveryFaultyUpgradeEndsInTimeWithAnOutcomeThatAgreesWithTheDevice) {
  CSoak soak;
  const int runs = RunsFromEnvironment(16);
  for (int i = 0; i < runs; ++i) soak.Add(CSoak::RunOne(1000 + static_cast<uint64_t>(i)));
  std::cout << soak.Table();
  EXPECT_EQ(soak.Wrong(), 0);
  EXPECT_EQ(soak.Hangs(), 0);
  for (const SoakRun& run : soak.Runs()) {
    SCOPED_TRACE(run.seed);
    EXPECT_EQ(run.wrong, "");
    if (run.report.outcome != Outcome::Verified) {
      EXPECT_EQ(run.stats.runAppCount, 0u);
    }
  }
  // Modest rates: most runs get through.
  EXPECT_GE(soak.Verified(), runs / 2);
}

// velmar-upgrade --tries 5 --resend-ms 200, the setting for lossy Wi-Fi: sooner resends must
// never make the stream run ahead into a wrong outcome.
TEST(Soak, MoreTriesAndSoonerResendsStillAgreeWithTheDevice) {
  CSoak soak;
  const int runs = RunsFromEnvironment(16) / 2;
  for (int i = 0; i < runs; ++i) soak.Add(CSoak::RunOne(2000 + static_cast<uint64_t>(i), {5, 200}));
  std::cout << soak.Table();
  EXPECT_EQ(soak.Wrong(), 0);
  EXPECT_EQ(soak.Hangs(), 0);
  EXPECT_GE(soak.Verified(), runs / 2);
}

// velmar-upgrade --checkpoint and --resume in the mix: checkpoints jump back and resumes skip
// frames, and neither may ever report an image the device does not hold.
TEST(Soak, CheckpointsAndResumesStillAgreeWithTheDevice) {
  CSoak soak;
  const int runs = RunsFromEnvironment(16) / 2;
  for (int i = 0; i < runs; ++i) {
    const uint64_t seed = 3000 + static_cast<uint64_t>(i);
    soak.Add(CSoak::RunOne(seed, kDefaultRetryPolicy.programFrame,
                           i % 2 == 0 ? SoakFlow::Checkpoint : SoakFlow::Resume));
  }
  std::cout << soak.Table();
  EXPECT_EQ(soak.Wrong(), 0);
  EXPECT_EQ(soak.Hangs(), 0);
  for (const SoakRun& run : soak.Runs()) {
    SCOPED_TRACE(run.seed);
    EXPECT_EQ(run.wrong, "");
  }
  EXPECT_GE(soak.Verified(), runs / 2);
}

// The judge must catch the outcomes that would be wrong, or a soak of it proves nothing.
TEST(Soak, JudgeRejectsOutcomesThatDisagreeWithTheDevice) {
  SoakRun good;
  good.report.outcome = Outcome::Verified;
  good.stats.runAppCount = 1;
  ASSERT_EQ(CSoak::Judge(good), "");
  // The start is sent once and never answered: its loss on the way is not the host's fault.
  SoakRun startLost = good;
  startLost.stats.runAppCount = 0;
  startLost.stats.faults.lostIn = 1;
  startLost.stats.faults.lostStarts = 1;
  EXPECT_EQ(CSoak::Judge(startLost), "");
  // A reply that came back with the CRC answer's code can make the workflow see a mismatch;
  // frames answered only with other codes go unanswered. Nothing was started in either.
  SoakRun strayCrc = good;
  strayCrc.report.outcome = Outcome::VerificationFailed;
  strayCrc.stats.runAppCount = 0;
  strayCrc.stats.faults.otherCode = 2;
  strayCrc.stats.faults.otherCodeCrc = 1;
  EXPECT_EQ(CSoak::Judge(strayCrc), "");
  // A frame resent before its answer came back reaches the device twice and may be answered
  // twice: the stream runs ahead as on a duplicated reply.
  SoakRun takenTwice = strayCrc;
  takenTwice.stats.faults.otherCode = 0;
  takenTwice.stats.faults.otherCodeCrc = 0;
  takenTwice.stats.duplicatesSeen = 1;
  EXPECT_EQ(CSoak::Judge(takenTwice), "");
  SoakRun strayOnly = strayCrc;
  strayOnly.report.outcome = Outcome::NoResponse;
  strayOnly.stats.faults.otherCodeCrc = 0;
  EXPECT_EQ(CSoak::Judge(strayOnly), "");

  struct Case {
    const char* name;
    void (*spoil)(SoakRun&);
  };
  const Case cases[] = {
      {"verified with a different flash",
       [](SoakRun& r) { r.releaseDiff = "program flash differs in 1 byte"; }},
      {"verified without the configuration words",
       [](SoakRun& r) { r.releaseDiff = "configuration area differs in 64 bytes"; }},
      {"verified but started twice", [](SoakRun& r) { r.stats.runAppCount = 2; }},
      {"verified but never started", [](SoakRun& r) { r.stats.runAppCount = 0; }},
      {"verified against a wrong CRC", [](SoakRun& r) { r.faults.wrongCrc = true; }},
      {"started after a mismatch",
       [](SoakRun& r) {
         r.report.outcome = Outcome::VerificationFailed;
         r.faults.wrongCrc = true;
       }},
      {"mismatch without a cause",
       [](SoakRun& r) {
         r.report.outcome = Outcome::VerificationFailed;
         r.stats.runAppCount = 0;
       }},
      {"mismatch after strays, none of them a CRC answer",
       [](SoakRun& r) {
         r.report.outcome = Outcome::VerificationFailed;
         r.stats.runAppCount = 0;
         r.stats.faults.otherCode = 3;
       }},
      {"verified after a stray CRC answer, but the flash differs",
       [](SoakRun& r) {
         r.stats.faults.otherCode = 1;
         r.stats.faults.otherCodeCrc = 1;
         r.releaseDiff = "program flash differs in 16 bytes";
       }},
      {"no response without a fault",
       [](SoakRun& r) {
         r.report.outcome = Outcome::NoResponse;
         r.stats.runAppCount = 0;
       }},
      {"too slow", [](SoakRun& r) { r.seconds = CSoak::kHangSeconds + 1; }},
  };
  for (const Case& c : cases) {
    SoakRun run = good;
    c.spoil(run);
    EXPECT_NE(CSoak::Judge(run), "") << c.name;
  }
}

TEST(Soak, FaultMixIsRepeatableBySeedAndModest) {
  int withStrays = 0;
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    const sim::SimOptions a = CSoak::FaultsFor(seed);
    const sim::SimOptions b = CSoak::FaultsFor(seed);
    EXPECT_EQ(a.lossIn, b.lossIn);
    EXPECT_EQ(a.stopAfterFrames, b.stopAfterFrames);
    EXPECT_EQ(a.otherCode, b.otherCode);
    EXPECT_LE(a.lossIn + a.lossOut + a.corrupt + a.duplicate + a.otherCode, 0.01);
    EXPECT_LE(a.latencyMs + a.jitterMs, 5u);
    withStrays += a.otherCode > 0;
  }
  // Replies of another code are part of the mix, in some runs and not all.
  EXPECT_GE(withStrays, 5);
  EXPECT_LE(withStrays, 30);
}

}  // namespace
}  // namespace velmar
