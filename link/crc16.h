#pragma once
// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final xor), a nibble at a time.
#include <cstdint>
#include <span>

namespace velmar {

uint16_t ComputeCrc16(const uint8_t* data, uint32_t length);

inline uint16_t ComputeCrc16(std::span<const uint8_t> data) {
  return ComputeCrc16(data.data(), static_cast<uint32_t>(data.size()));
}

}  // namespace velmar
