#include "link/crc16.h"

#include <array>

namespace velmar {
namespace {

// Entry i is the register contribution of byte i: the carry-less product of i and 0x1021,
// reduced. A byte a step gives the same CRC as the device's nibble-at-a-time loop, in half
// the steps; the CRC of the image range is computed once per upgrade and per checkpoint.
constexpr std::array<uint16_t, 256> MakeByteTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kByteTable = MakeByteTable();

}  // namespace

uint16_t ComputeCrc16(const uint8_t* data, uint32_t length, uint16_t crc) {
  for (uint32_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kByteTable[(crc >> 8) ^ data[i]]);
  return crc;
}

}  // namespace velmar
