#pragma once
// velmar-upgrade's exit codes: every mode, the JSON documents and --help take them from here.
#include <string>

#include "link/main_guard.h"
#include "workflow/upgrade_result.h"

namespace velmar {

inline constexpr int kExitDone = 0;        // verified, answered, matches, a scan found one
inline constexpr int kExitNoResponse = 1;  // unanswered or unreachable; a scan found none
inline constexpr int kExitDiffers = 2;     // the device's CRC differs from the image's
inline constexpr int kExitUsage = 64;      // refused before anything was sent (EX_USAGE)
// Every device did what was asked, but a row of --report's record could not be written
// (EX_IOERR). It only stands in for 0: a device's failure or a signal says more.
inline constexpr int kExitRecordLost = 74;
inline constexpr int kExitSignalBase = 128;                   // stopped by signal N: 128 + N
inline constexpr int kExitInterrupted = kExitSignalBase + 2;  // SIGINT, and a stop by no signal
// SIGHUP's number, also what a closed console window counts as on Windows, which has no SIGHUP.
inline constexpr int kSignalTerminalClosed = 1;

struct ExitCodeLine {
  int code;
  const char* meaning;  // as --help prints it, lines after the first indented
};

// The table --help prints, in its order.
inline constexpr ExitCodeLine kExitCodeTable[] = {
    {kExitDone,
     "verified, and the start command sent (the device does not answer\n"
     "it); --probe: the bootloader answered; --verify: the device holds\n"
     "this firmware; --dry-run: every check passed, nothing erased.\n"
     "Several devices: every one of them did (or, with --skip-current,\n"
     "already held it)"},
    {kExitNoResponse,
     "no response from the device, or this PC cannot reach it (the\n"
     "message says at which step); --scan: no bootloader answered"},
    {kExitDiffers,
     "verification failed: the device's CRC differs from the image's;\n"
     "--verify: the device does not hold this firmware"},
    {kExitUsage,
     "bad arguments, an address no device can have, a refused --hex\n"
     "file, address list or --scan range, a firmware whose SHA-256 is\n"
     "not the --sha256 given, a --report FILE that cannot be opened, is\n"
     "no regular file, holds another record, is held by another run or\n"
     "records this firmware's rollout as stopped, a --log FILE that\n"
     "cannot be opened or is no regular file; nothing was sent\n"
     "(--json: \"refused\")"},
    {kExitSoftware, "an error the program did not expect, told on one line of stderr"},
    {kExitRecordLost,
     "what 0 says, but a row of the --report FILE could not be written\n"
     "(a full disk, say; --json: \"record_error\"): the record lacks\n"
     "units it should name. A failure or a signal's code ranks above it"},
#ifdef _WIN32
    // Windows sends a console program no signals: Ctrl-C, Ctrl-Break and closing the console
    // window reach it as console events, each stopping the run as a signal does elsewhere.
    {kExitSignalBase + kSignalTerminalClosed, "stopped: the console window was closed"},
    {kExitInterrupted, "interrupted (Ctrl-C or Ctrl-Break)"},
#else
    {kExitSignalBase + kSignalTerminalClosed, "stopped: the terminal was closed (SIGHUP)"},
    {kExitInterrupted, "interrupted (Ctrl-C)"},
    {kExitSignalBase + 15, "terminated (SIGTERM)"},
#endif
};

// The exit code of one run's outcome; an interruption counts as Ctrl-C until a signal says more.
constexpr int ExitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Verified:
      return kExitDone;
    case Outcome::NoResponse:
      return kExitNoResponse;
    case Outcome::VerificationFailed:
      return kExitDiffers;
    case Outcome::Interrupted:
      return kExitInterrupted;
  }
  return kExitNoResponse;
}

// A run that would exit 0 but lost a row of its record exits 74; any other code stands.
constexpr int ExitCodeWithRecord(int code, bool recordLost) {
  return code == kExitDone && recordLost ? kExitRecordLost : code;
}

// A run stopped by signal N exits 128 + N, whatever stopped it told.
constexpr int ExitCodeOnSignal(int code, int signal) {
  return code == kExitInterrupted && signal != 0 ? kExitSignalBase + signal : code;
}

// The "Exit codes:" block of --help, from the table.
std::string ExitCodesHelp();

}  // namespace velmar
