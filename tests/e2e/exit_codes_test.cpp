// --help's exit codes name what can end a run on the platform it runs on: signals on Linux,
// console events on Windows, which sends a console program no SIGHUP or SIGTERM.
#include "tools/upgrade/exit_codes.h"

#include <gtest/gtest.h>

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
