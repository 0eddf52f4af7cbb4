#pragma once
// What the command line says where the window's words would not fit it: there is no Upgrade
// button to press, and a run ends with a verdict, or with what the Velmar is left with and the
// command that recovers it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upgrade/upgrade_runner.h"

namespace velmar {

// The longest line the command line prints: within 80 columns, the last one left free (a
// line that fills it wraps on some terminals).
inline constexpr size_t kLineWidth = 79;

// `text` wrapped at its spaces into lines of at most `width` characters, each line after the
// first starting with `indent`; a word longer than a line stands alone. No final line break.
std::string WrapWords(std::string_view text, std::string_view indent = "  ",
                      size_t width = kLineWidth);
// A message of several lines the same way: each of its lines that does not fit wrapped on its
// own; one that fits stays as it is.
std::string WrapLines(std::string_view text, std::string_view indent = "  ",
                      size_t width = kLineWidth);

// A log line as the command line shows it: the window's own advice ("press Upgrade") becomes
// the command to type, `recover`: its lines as typed, indented, joined by CR LF as the log's
// lines are (without one, the program's name alone).
std::string CommandLineLogLine(std::string_view line, std::string_view recover = {});

// What the device is left with when an upgrade ends before its end; nullptr when unchanged.
const char* LeftWith(const UpgradeReport& report);

// One device of a fleet that did not get what it was asked for, in one line without its end:
// "127.0.0.5: interrupted while programming: the Velmar's flash is erased and partly written".
// Empty for a device that did.
std::string FleetDeviceEnd(const std::string& label, const UpgradeReport& report, bool current);

// The last word of a run that got what it asked for, on one line before wrapping: what was
// verified, where and in how long ("verified 127.0.0.1:6234 in 3.2 s: the Velmar holds v2.0.1
// (its CRC 0x1C2B over the image range); the start command was sent"). Empty otherwise.
std::string VerdictLine(const UpgradeReport& report, const std::string& where,
                        const std::string& firmware);

// What to check when a device never answered the version request (`sendFailed`: not one send
// got out of this PC), wrapped, each line starting with two spaces.
std::string NoAnswerAdvice(uint16_t port, bool sendFailed);

}  // namespace velmar
