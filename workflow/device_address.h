#pragma once
// What an IPv4 address typed by a person can be. Host byte order throughout: the first
// field in bits 31..24, as the address field and the command line read it.
#include <cstdint>
#include <string>

namespace velmar {

// False for the addresses no device can answer from: 0.0.0.0, broadcast, multicast and the
// reserved 240.0.0.0/4. A datagram sent there reaches this PC or many hosts, not a Velmar.
constexpr bool CanBeDeviceAddress(uint32_t address) {
  const uint32_t top = address >> 28;
  return address != 0 && top != 0xE && top != 0xF;
}

inline std::string DottedAddress(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace velmar
