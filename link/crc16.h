#pragma once
// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final xor), as the device computes it.
#include <cstdint>
#include <span>

namespace velmar {

// `crc` is the register to go on from: the CRC of the bytes before these.
uint16_t ComputeCrc16(const uint8_t* data, uint32_t length, uint16_t crc = 0);

inline uint16_t ComputeCrc16(std::span<const uint8_t> data, uint16_t crc = 0) {
  return ComputeCrc16(data.data(), static_cast<uint32_t>(data.size()), crc);
}

}  // namespace velmar
