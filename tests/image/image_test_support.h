#pragma once
// Small helpers shared by the image tests: records with correct checksums, run-time tables,
// a bit-by-bit CRC to check against, and running a host program.
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "image/record_table.h"

namespace velmar::test {

// One Intel HEX line, lower-case digits, with its checksum.
inline std::string Record(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    line += pair;
  }
  return line;
}

inline std::string LinearAddress(uint16_t upper) {
  return Record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

// A record table built at run time from whole lines (each at most 43 characters).
class TestRows {
 public:
  TestRows(const std::vector<std::string>& lines)
      : rows_(std::make_unique<RecordRow[]>(lines.size())), count_(lines.size()) {
    for (size_t i = 0; i < lines.size(); ++i) {
      std::copy_n(lines[i].begin(), std::min<size_t>(lines[i].size(), kRowSize - 1), rows_[i]);
    }
  }
  RecordTable Table() const { return {rows_.get(), static_cast<uint32_t>(count_)}; }

 private:
  std::unique_ptr<RecordRow[]> rows_;
  size_t count_;
};

// CRC-16/XMODEM one bit at a time, independent of the program's table-free version.
inline uint16_t ReferenceCrc16(const std::vector<uint8_t>& data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

}  // namespace velmar::test
