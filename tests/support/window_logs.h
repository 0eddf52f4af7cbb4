#pragma once
// The status log as both windows show it after the roads their end-to-end tests drive against
// the simulator (bootloader 1.4). Spelled out here, not taken from the program's own texts, so
// a changed text fails the tests of both windows.
#include <string>
#include <vector>

namespace velmar::test {

// The log box's text: every line ended by CR LF.
inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

inline const std::vector<std::string> kConnectedLines = {
    "Connected to Velmar",
    "Velmar Bootloader Version: 1.4\r\n ",
};

// Connected, then Upgrade to the end: verified, started, disconnected.
inline std::vector<std::string> VerifiedUpgradeLines() {
  std::vector<std::string> lines = kConnectedLines;
  lines.insert(lines.end(),
               {"Programming Velmar with v2.0.1:", "  Firmware Erased", "  Re-Programing Unit",
                "  Programming completed", "  Verification successfull", "  Unit Rebooting...",
                "Device disconnected."});
  return lines;
}

// Connected, then Upgrade against a device that answers a wrong CRC: erased once more.
inline std::vector<std::string> FailedVerificationLines() {
  std::vector<std::string> lines = kConnectedLines;
  lines.insert(lines.end(),
               {"Programming Velmar with v2.0.1:", "  Firmware Erased", "  Re-Programing Unit",
                "  Programming completed", "  Verification failed!", "    Please try again.",
                "  Firmware Erased"});
  return lines;
}

}  // namespace velmar::test
