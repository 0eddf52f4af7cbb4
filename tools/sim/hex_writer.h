#pragma once
// Writes programmed flash as Intel HEX: only the bytes that were written, 16-byte aligned data
// records of up to 16 bytes, an extended linear address record whenever the upper 16 address
// bits change, and the end-of-file record.
#include <cstdint>
#include <string>
#include <vector>

namespace velmar::sim {

struct HexRegion {
  uint32_t base;  // physical address of bytes[0]
  const std::vector<uint8_t>& bytes;
  const std::vector<bool>& written;  // same size as bytes
};

std::string FormatIntelHex(const std::vector<HexRegion>& regions);
bool WriteIntelHexFile(const std::string& path, const std::vector<HexRegion>& regions);

}  // namespace velmar::sim
