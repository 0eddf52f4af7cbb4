#pragma once
// Helpers shared by the test folders: Intel HEX records with correct checksums, record tables
// made at run time, a bit-by-bit CRC to check the program's against, and the release image.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/record_table.h"

namespace velmar::test {

// One record as bytes: length, address high and low, type, data, checksum.
std::vector<uint8_t> RecordBytes(uint8_t type, uint16_t address, std::vector<uint8_t> data = {});
// The same record as an Intel HEX line with lower-case digits.
std::string Record(uint8_t type, uint16_t address, std::vector<uint8_t> data = {});
std::string LinearAddress(uint16_t upper);  // a type 04 line

// CRC-16/XMODEM one bit at a time, independent of the program's nibble table.
uint16_t ReferenceCrc16(std::span<const uint8_t> data);
inline uint16_t ReferenceCrc16(const std::vector<uint8_t>& data) {
  return ReferenceCrc16(std::span<const uint8_t>(data));
}

// A record table built at run time from whole lines (each at most 43 characters).
class TestRows {
 public:
  TestRows(const std::vector<std::string>& lines);
  RecordTable Table() const { return {rows_.get(), count_}; }

 private:
  std::unique_ptr<RecordRow[]> rows_;
  uint32_t count_;
};

// The release's image as the program lays it out: 5 MiB, byte 0 at mapped 0x9D000000.
const std::vector<uint8_t>& ReleaseImage();

// Wine binds a UDP socket to its interface with a wildcard address, so several loopback
// addresses cannot share a port there (velmar-sim --devices refuses with "cannot listen").
bool UnderWine();

// Calls run(interrupt) with an interrupt that is raised once `limit` has passed: a run that
// hangs ends as interrupted instead of holding the suite. `seconds` is how long it took.
template <class Run>
auto Watched(std::chrono::seconds limit, double& seconds, Run run) {
  std::atomic<bool> interrupt{false};
  std::atomic<bool> ended{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread watchdog([&] {
    while (!ended && std::chrono::steady_clock::now() - t0 < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    interrupt = !ended;
  });
  auto result = run(static_cast<const std::atomic<bool>&>(interrupt));
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ended = true;
  watchdog.join();
  return result;
}

}  // namespace velmar::test
