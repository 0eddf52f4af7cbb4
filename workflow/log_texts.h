#pragma once
// The workflow's log lines and button labels. The Velmar's users know these texts as they
// stand, misspellings and the blank line after the version included: keep them exactly.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmar::texts {

// What both windows show in the log at start-up.
inline std::vector<std::string> GreetingLines(const std::string& version, const std::string& date) {
  return {"Use this Bootloader Utility to upgrade the firmware of your Tarven Velmar to version: " +
              version,
          "Release Date: " + date, "", "Waiting for instructions..."};
}

inline constexpr char kWaiting[] = "Waiting for Velmar to run in bootloader mode";
inline constexpr char kConnected[] = "Connected to Velmar";
inline constexpr char kDisconnected[] = "Device disconnected.";
inline constexpr char kErased[] = "  Firmware Erased";
inline constexpr char kReprogramming[] = "  Re-Programing Unit";
inline constexpr char kProgrammed[] = "  Programming completed";
inline constexpr char kVerified[] = "  Verification successfull";
inline constexpr char kRebooting[] = "  Unit Rebooting...";
inline constexpr char kVerifyFailed[] = "  Verification failed!";
inline constexpr char kTryAgain[] = "    Please try again.";
inline constexpr char kNoResponse[] = "No Response from the device. Operation failed";
inline constexpr char kConnectLabel[] = "Connect";
inline constexpr char kDisconnectLabel[] = "Disconnect";

// The version line before the view's own line break: the bytes as unsigned numbers, so a
// bootloader 1.200 does not read as 1.-56, then a line holding one space.
inline std::string VersionLine(unsigned major, unsigned minor) {
  return "Velmar Bootloader Version: " + std::to_string(major) + "." + std::to_string(minor) +
         "\r\n ";
}

// The firmware is "v2.0.1" in the window; the command line may name a release file instead.
inline std::string ProgrammingWith(const std::string& firmware) {
  return "Programming Velmar with " + firmware + ":";
}

// Lines of our own, after the ones above, where a person needs to know what to do next.
inline constexpr char kStaysInBootloader[] =
    "  The Velmar stays in bootloader mode: press Upgrade to try again.";
// After a Disconnect that left an erase unverified: the log's last word on the device must not
// read as a clean end.
inline constexpr char kLeftUnfinished[] =
    "The Velmar may be erased and partly written; it stays in bootloader mode. Connect and "
    "Upgrade again to recover it.";
inline std::string NotADeviceAddress(const std::string& address) {
  return address + " cannot be a Velmar's address: type the address the device answers at.";
}
inline std::string CannotReach(const std::string& address) {
  return "  This PC cannot reach " + address + ": is it on the Velmar's network?";
}
// The answer to a check of what the device holds (the command line's --verify).
inline std::string HoldsFirmware(bool holds, const std::string& firmware, uint16_t deviceCrc,
                                 uint16_t imageCrc) {
  char figures[48];
  std::snprintf(figures, sizeof figures, ": its CRC 0x%04X, the image's 0x%04X", deviceCrc,
                imageCrc);
  return (holds ? "The Velmar holds " : "The Velmar does not hold ") + firmware + figures;
}

}  // namespace velmar::texts
