#pragma once
// The five commands of the bootloader protocol. The device answers a command with a
// frame carrying the same code.
#include <cstdint>

namespace velmar {

enum : uint8_t {
  CMD_GET_VERSION = 1,  // reply payload: major, minor
  CMD_ERASE = 2,        // erase the application flash
  CMD_PROGRAM = 3,      // payload: up to 11 Intel HEX records back to back
  CMD_READ_CRC = 4,     // payload: start, length, crc; reply: the device's crc, low byte first
  CMD_RUN_APP = 5,      // start the application; sent once, never reported
};

inline constexpr uint16_t kDefaultPort = 6234;

}  // namespace velmar
