#pragma once
// What velmar-upgrade prints on stdout with --json: one document per run, made with a JSON
// library so that any text in it (a file name, say) is quoted right.
#include <nlohmann/json.hpp>
#include <string>

#include "upgrade/fleet_runner.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {

// The image that is (or would be) programmed, as --info tells it.
struct ImageFigures {
  std::string file;  // empty: the embedded release
  std::string sha256;
  std::string signature;  // the --signature file; empty when unsigned
  std::string signedBy;   // the fingerprint of the key it is signed by; empty when unsigned
  uint32_t records = 0;
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
};

// What the run was asked to do, beside what happened.
struct RunSettings {
  std::string address;
  uint16_t port = 0;
  Tries programFrame = kDefaultRetryPolicy.programFrame;
  // The resends' timer the run was given; nothing when --tries, --resend-ms or --plain fixed
  // them. A run that streamed nothing (a probe, a verify) is told by what it was given.
  std::optional<ResendTiming> adaptive;
  bool dryRun = false;  // the run's checks were a dry run's: its mode is "dry-run"
};

// "verified", "no-response", ...; a probe "answered", a verify "matches" or "differs".
const char* OutcomeName(const UpgradeReport& report);

// The outcome of a device that was never started (a failed canary, --max-failures, Ctrl-C
// before its turn): nothing was sent to it.
inline constexpr char kNotStarted[] = "not-started";

// "current" for a device that already held the image, "would-upgrade" for a dry run's device
// that does not, "not-started" for one never started, else the single run's outcome name.
const char* DeviceOutcomeName(const DeviceResult& result);

nlohmann::ordered_json ImageJson(const ImageFigures& image);
// A run refused before anything was sent: {"outcome":"refused","exit_code":64,"reason":...}.
nlohmann::ordered_json RefusalJson(const std::string& reason);
nlohmann::ordered_json ReportJson(const UpgradeReport& report, const RunSettings& settings,
                                  const ImageFigures& image, int exitCode);

// One device's document, as a single run or a fleet's line gives it: the run's report under
// the device's outcome ("current", "would-upgrade", "not-started" among them).
nlohmann::ordered_json DeviceJson(const DeviceResult& result, const RunSettings& settings,
                                  const ImageFigures& image, int exitCode);

}  // namespace velmar
