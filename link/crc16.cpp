#include "link/crc16.h"

#include <array>

namespace velmar {
namespace {

// Entry i is the carry-less product of i and 0x1021: the register contribution of nibble i.
constexpr std::array<uint16_t, 16> kNibbleTable = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5,
                                                   0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B,
                                                   0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};

}  // namespace

uint16_t ComputeCrc16(const uint8_t* data, uint32_t length, uint16_t crc) {
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    crc = static_cast<uint16_t>((crc << 4) ^ kNibbleTable[(crc >> 12) ^ (b >> 4)]);
    crc = static_cast<uint16_t>((crc << 4) ^ kNibbleTable[(crc >> 12) ^ (b & 0x0F)]);
  }
  return crc;
}

}  // namespace velmar
