/*
 * Turns record fields into Intel HEX bytes for the simulator tests, and reads HEX text back into a
 * map of addresses. The typed builders pass through Record, which leaves length and checksum to
 * the shared test support, and Payload joins their results. ReadIntelHex carries the upper address
 * half from line to line, so the order of the lines matters.
 */
#include "tests/sim/test_records.h"

#include <sstream>

#include "tests/support/test_support.h"

namespace velmar::sim::test {

std::vector<uint8_t> Record(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  return velmar::test::RecordBytes(type, address, std::move(data));
}

std::vector<uint8_t> Linear(uint16_t upper) {
  return Record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}
std::vector<uint8_t> Data(uint16_t address, std::vector<uint8_t> data) {
  return Record(0x00, address, std::move(data));
}
std::vector<uint8_t> EndOfFile() {
  return Record(0x01, 0);
}

std::vector<uint8_t> Payload(std::initializer_list<std::vector<uint8_t>> records) {
  std::vector<uint8_t> out;
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

uint16_t ReferenceCrc16(std::span<const uint8_t> bytes) {
  return velmar::test::ReferenceCrc16(bytes);
}

std::optional<std::map<uint32_t, uint8_t>> ReadIntelHex(const std::string& text) {
  std::map<uint32_t, uint8_t> bytes;
  std::istringstream lines(text);
  std::string line;
  uint32_t upper = 0;
  bool ended = false;
  while (std::getline(lines, line)) {
    // The shortest record, ":00000001FF", has 11 characters, and a colon plus digit pairs makes an
    // odd length. A line after the end record is refused too.
    if (ended || line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) return std::nullopt;
    std::vector<uint8_t> r;
    for (size_t i = 1; i < line.size(); i += 2) {
      r.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    // The checksum byte brings the sum to 0 modulo 256. Five bytes surround the data: length, two
    // of address, type and checksum.
    if (sum != 0 || r.size() != r[0] + 5u) return std::nullopt;
    const uint32_t address = static_cast<uint32_t>(r[1] << 8 | r[2]);
    switch (r[3]) {
      case 0x00:
        for (size_t i = 0; i < r[0]; ++i) bytes[(upper | address) + i] = r[4 + i];
        break;
      case 0x01:
        ended = true;
        break;
      case 0x04:
        // An upper half of 0x9D00 becomes 0x9D000000, the base of the data records that follow
        // until another 04 record.
        upper = static_cast<uint32_t>(r[4] << 8 | r[5]) << 16;
        break;
      default:
        return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  return bytes;
}

}  // namespace velmar::sim::test
