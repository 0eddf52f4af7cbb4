#pragma once
// Helpers for the reliability tests: a silent runner output, the open descriptors of this process
// and the local UDP port of a socket the engine opened without binding.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "upgrade/upgrade_runner.h"

namespace velmar {

// Runner output nobody reads: these tests judge by outcome and device state.
class QuietOutput final : public IRunnerOutput {
 public:
  void LogLine(std::string_view) override {}
  void Progress(Step, uint32_t, uint32_t) override {}
};

// Descriptors open in this process, by number.
std::set<int> OpenDescriptors();
// Local ports of this process's UDP sockets bound to the wildcard address (0.0.0.0):
// the engine's link gets one from its first send, since it never binds.
std::vector<uint16_t> WildcardUdpPorts();

}  // namespace velmar
