#pragma once
// What velmar-upgrade prints on stdout with --json: one document per run, made with a JSON
// library so that any text in it (a file name, say) is quoted right.
#include <nlohmann/json.hpp>
#include <string>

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
};

// "verified", "no-response", ...; a probe "answered", a verify "matches" or "differs".
const char* OutcomeName(const UpgradeReport& report);

nlohmann::ordered_json ImageJson(const ImageFigures& image);
// A run refused before anything was sent: {"outcome":"refused","exit_code":64,"reason":...}.
nlohmann::ordered_json RefusalJson(const std::string& reason);
nlohmann::ordered_json ReportJson(const UpgradeReport& report, const RunSettings& settings,
                                  const ImageFigures& image, int exitCode);

}  // namespace velmar
