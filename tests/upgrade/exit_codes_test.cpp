// --help's exit codes name what can end a run on the platform it runs on: signals on Linux,
// console events on Windows, which sends a console program no SIGHUP or SIGTERM.
#include "upgrade/exit_codes.h"

#include <gtest/gtest.h>

#include <optional>

#include "upgrade/end_texts.h"

namespace velmar {
namespace {

TEST(ExitCodesHelp, NamesWhatStopsARunOnThisPlatform) {
  const std::string help = ExitCodesHelp();
  for (const char* code : {"  0 ", "  1 ", "  2 ", "  64 ", "  70 ", "  129 ", "  130 "})
    EXPECT_NE(help.find(code), std::string::npos) << code << "\n" << help;
#ifdef _WIN32
  EXPECT_NE(help.find("  129  stopped: the console window was closed\n"), std::string::npos);
  EXPECT_NE(help.find("  130  interrupted (Ctrl-C or Ctrl-Break)\n"), std::string::npos);
  for (const char* absent : {"SIGHUP", "SIGTERM", "  143 "})
    EXPECT_EQ(help.find(absent), std::string::npos) << absent << "\n" << help;
#else
  EXPECT_NE(help.find("  129  stopped: the terminal was closed (SIGHUP)\n"), std::string::npos);
  EXPECT_NE(help.find("  130  interrupted (Ctrl-C)\n"), std::string::npos);
  EXPECT_NE(help.find("  143  terminated (SIGTERM)\n"), std::string::npos);
#endif
}

TEST(ExitCodesHelp, AStopByAnySignalExitsWithItsNumber) {
  EXPECT_EQ(ExitCodeOnSignal(kExitInterrupted, kSignalTerminalClosed), 129);
  EXPECT_EQ(ExitCodeOnSignal(kExitInterrupted, 0), 130);
  EXPECT_EQ(ExitCodeOnSignal(kExitDone, kSignalTerminalClosed), kExitDone);
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// The end text says what the Velmar holds as far as the run saw it, never more.
TEST(EndTexts, SayWhatTheVelmarHoldsAsFarAsTheRunKnows) {
  struct Case {
    const char* name;
    Step failedAt;
    bool erased, streamCompleted;
    std::optional<uint32_t> resumeFrame;
    const char* left;
  } cases[] = {
      {"a resume's search unanswered", Step::Verifying, false, false, std::nullopt,
       "The Velmar's flash is as it was: nothing was erased."},
      {"a stream given up, the final unanswered", Step::Verifying, true, false, std::nullopt,
       "The Velmar's flash is erased and partly written."},
      {"a resumed stream given up", Step::Verifying, false, false, 1000u,
       "The Velmar's flash is erased and partly written."},
      {"the whole stream, the final unanswered", Step::Verifying, true, true, std::nullopt,
       "The Velmar holds the new firmware, not verified."},
      {"while programming", Step::Programming, true, false, std::nullopt,
       "The Velmar's flash is erased and partly written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeReport r;
    r.outcome = Outcome::NoResponse;
    r.failedAt = c.failedAt;
    r.erased = c.erased;
    r.streamCompleted = c.streamCompleted;
    r.resumeFrame = c.resumeFrame;
    ASSERT_NE(LeftWith(r), nullptr);
    EXPECT_STREQ(LeftWith(r), c.left);
  }
}

}  // namespace
}  // namespace velmar
