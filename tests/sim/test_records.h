#pragma once
// Small builders and independent references for the simulator tests.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmar::sim::test {

// One Intel HEX record as bytes (length, address, type, data, checksum), checksum made right.
std::vector<uint8_t> Record(uint8_t type, uint16_t address, std::vector<uint8_t> data = {});
std::vector<uint8_t> Linear(uint16_t upper);                             // type 04
std::vector<uint8_t> Data(uint16_t address, std::vector<uint8_t> data);  // type 00
std::vector<uint8_t> EndOfFile();                                        // type 01
// Records back to back, as a program payload carries them.
std::vector<uint8_t> Payload(std::initializer_list<std::vector<uint8_t>> records);

// CRC-16/XMODEM one bit at a time, independent of the table-driven code under test.
uint16_t ReferenceCrc16(std::span<const uint8_t> bytes);

// Reads Intel HEX text into address -> byte, following 04 records; nullopt on any line
// whose syntax or checksum is wrong.
std::optional<std::map<uint32_t, uint8_t>> ReadIntelHex(const std::string& text);

}  // namespace velmar::sim::test
