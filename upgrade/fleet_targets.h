#pragma once
// Which devices a run upgrades: addresses from --address (repeatable) and --addresses FILE,
// each "a.b.c.d" or "a.b.c.d:PORT", checked before anything is sent.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

struct DeviceTarget {
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;
  bool operator==(const DeviceTarget&) const = default;
};

// How log lines and tables name a device: its address, and its port when not the default.
std::string TargetLabel(const DeviceTarget& target);

// "a.b.c.d" (at `defaultPort`) or "a.b.c.d:PORT". On refusal `error` says why, in the words
// of the single-device refusals ("not an IPv4 address: ...").
std::optional<DeviceTarget> ParseTarget(const std::string& text, uint16_t defaultPort,
                                        std::string& error);

class CTargetList {
 public:
  // A device listed twice is refused rather than merged: two lines naming one unit usually
  // mean a typo hides another unit, and one device must never have two upgrades at once.
  bool AddArgument(const std::string& text, uint16_t defaultPort, std::string& error);
  // One address a line; "#" starts a comment, blank lines are skipped. A refusal names the
  // line: "FILE:LINE: reason", or "FILE: reason" for the whole file (a directory, a device,
  // a file too large to be a list).
  bool AddFile(const std::string& path, uint16_t defaultPort, std::string& error);
  bool AddFile(std::istream& in, const std::string& name, uint16_t defaultPort, std::string& error);
  const std::vector<DeviceTarget>& Targets() const { return targets_; }

 private:
  // Where a target was listed, for the duplicate's message.
  bool Add(const DeviceTarget& target, const std::string& where, std::string& error);
  // The handler of the file's lines: why `line` is refused, or nothing.
  std::optional<std::string> AddLine(std::string_view line, uint32_t number, uint16_t defaultPort);

  std::vector<DeviceTarget> targets_;
  std::vector<std::string> places_;
};

}  // namespace velmar
