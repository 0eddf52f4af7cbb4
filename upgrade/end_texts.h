#pragma once
// What the command line says where the window's words would not fit it: there is no Upgrade
// button to press, and a run ends with what the Velmar is left with and how to recover it.
#include <string>
#include <string_view>

#include "upgrade/upgrade_runner.h"

namespace velmar {

// The command line's advice after a failure mid-upgrade, in place of the window's.
inline constexpr char kRunAgainToRecover[] =
    "  The Velmar stays in bootloader mode: run velmar-upgrade again to recover it.";

// A log line as the command line shows it: the window's own advice becomes the command line's.
std::string_view CommandLineLogLine(std::string_view line);

// What the device is left with when an upgrade ends before its end; nullptr when unchanged.
const char* LeftWith(const UpgradeReport& report);

// One device of a fleet that did not get what it was asked for, in one line without its end:
// "127.0.0.5: interrupted while programming: the Velmar's flash is erased and partly written;
// run velmar-upgrade again (or with --resume) to recover it". Empty for a device that did.
std::string FleetDeviceEnd(const std::string& label, const UpgradeReport& report, bool current);

}  // namespace velmar
