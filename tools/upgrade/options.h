#pragma once
// velmar-upgrade's arguments, read once into one typed value with the mode the run is in.
// Every option of every mode is checked here, against its own range and against the others,
// before any file is read or any datagram sent; the files come after (prepared_run.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/upgrade/scan.h"
#include "upgrade/fleet_runner.h"
#include "upgrade/fleet_targets.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {

// What a run does, chosen by one rule from the options: a run is a fleet exactly when it
// names more than one device (--address twice, --addresses, --scan --upgrade).
enum class Mode : uint8_t {
  Info,     // --info: the firmware's figures, no device
  Scan,     // --scan: which bootloaders answer in a range
  Probe,    // --probe: one device's bootloader version, nothing erased
  Verify,   // --verify: does one device hold this firmware?
  DryRun,   // --dry-run: every check an upgrade of one device makes, nothing erased
  Upgrade,  // one device upgraded
  Fleet,    // several devices at once, each doing what `Options::fleet.run.mode` says
};

// "info", "scan", ...: how tests and messages name a mode.
const char* ModeName(Mode mode);

// Which firmware the run programs (or checks, or tells): chosen here, read after parsing.
struct FirmwareChoice {
  std::string hexPath;        // empty: the embedded release
  std::string signaturePath;  // --signature; empty without
  std::string publicKey;      // --public-key; empty: the key in force by default
  std::string pinnedSha256;   // --sha256, in lower case; empty: none pinned
};

struct Options {
  Mode mode = Mode::Upgrade;
  // What each device's run does (upgrade, probe or verify), how it resends and checks, and
  // the rollout's rules; for one device as for a fleet.
  FleetOptions fleet;
  bool fixedResends = false;  // --tries or --resend-ms fixed the program frames' resends
  uint16_t port = kDefaultPort;
  CTargetList targets;  // the --address devices (or the default one); --addresses comes later
  std::string addressFile;
  std::optional<ScanRange> scan;
  FirmwareChoice firmware;
  std::string reportPath;       // --report; empty without
  bool reportWait = false;      // another run holds the record: wait instead of refusing
  bool restartRollout = false;  // a rollout the record says was stopped goes on
  std::string logPath;          // --log; empty without
  bool json = false;
  bool quiet = false;
};

// The parse's end: the options, or what to print and exit with instead (--help, --version,
// a refusal).
struct ParseResult {
  std::optional<Options> options;
  int exitCode = 0;
  std::string out;     // stdout: --help, --version
  std::string error;   // stderr: the refusal as the person reads it
  std::string reason;  // the refusal's reason, for its JSON document
  bool json = false;   // --json was among the arguments, even when refused
};

ParseResult ParseOptions(int argc, const char* const* argv);

}  // namespace velmar
