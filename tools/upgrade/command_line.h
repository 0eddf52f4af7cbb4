#pragma once
// velmar-upgrade's arguments, read and checked in one place: whatever mode the run is in, every
// option is checked before the first datagram, so a refused run sends nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/hex_file.h"
#include "image/record_table.h"
#include "upgrade/fleet_targets.h"
#include "tools/upgrade/report_file.h"
#include "tools/upgrade/scan.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {

enum class CliMode : uint8_t {
  Info,    // --info: the firmware's figures, no device
  Scan,    // --scan: which bootloaders answer in a range
  Single,  // one device: an upgrade, --probe or --verify
  Fleet,   // several devices at once, or what a --scan --upgrade found
};

struct CommandLine {
  CliMode mode = CliMode::Single;
  RunOptions run;  // what each device's run does: upgrade, probe or verify, tries, checkpoints
  uint16_t port = kDefaultPort;
  std::vector<DeviceTarget> targets;  // Single: one; Fleet: the list, empty when a scan finds it
  std::optional<ScanRange> scan;      // Scan, and a Fleet found by a scan
  int jobs = 0;
  bool skipCurrent = false;
  size_t canary = 0;          // Fleet: devices that must succeed before the rest start; 0: none
  size_t maxFailures = 0;     // Fleet: failures after which no device starts; 0: no bound
  bool unansweredOk = false;  // Fleet: a unit not in bootloader mode is no failed canary
  bool json = false;
  bool quiet = false;
  std::string hexPath;  // empty: the embedded release
  CHexFile hexFile;     // holds the rows of `table` when read from --hex
  RecordTable table{};
  std::string sha256;         // of the firmware: the --hex file's bytes, or the embedded release's
  std::string signaturePath;  // --signature; empty without
  std::string signedBy;       // the fingerprint of the key the --hex file is signed by; or empty
  // --report's file, open for appending before anything is sent; empty without --report.
  std::unique_ptr<CReportFile> report;
};

// Fills `line` from the arguments. The exit code when the program ends here (--help, --version,
// a refusal with its message on stderr, and with --json among the arguments a "refused"
// document on stdout), nothing when `line` is ready to run.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line);

}  // namespace velmar
