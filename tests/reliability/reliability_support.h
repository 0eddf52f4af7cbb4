#pragma once
// Helpers for the reliability tests: the release image, the open descriptors of this process
// and the local UDP port of a socket the engine opened without binding.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace velmar {

// Descriptors open in this process, by number.
std::set<int> OpenDescriptors();
// Local ports of this process's UDP sockets bound to the wildcard address (0.0.0.0):
// the engine's link gets one from its first send, since it never binds.
std::vector<uint16_t> WildcardUdpPorts();

}  // namespace velmar
