#pragma once
// The tests' one judge of "the device holds the release": the whole 5 MiB of program flash and
// the configuration area, as the release leaves them when written once over erased flash (bits
// only clear, erase sets 0xFF), and exactly one start. Every test that decides the outcome of
// an upgrade asks here, so none can judge by the image range alone.
#include <cstdint>
#include <string>
#include <vector>

#include "image/record_table.h"

namespace velmar::sim {
class CBootloaderSim;
}

namespace velmar::test {

struct DeviceFlash {
  std::vector<uint8_t> program;  // byte 0 = mapped 0x9D000000, 5 MiB
  std::vector<uint8_t> config;   // byte 0 = mapped 0x9FC00000
};

DeviceFlash FlashOf(const sim::CBootloaderSim& device);

// Every record of the table written in order over erased flash, by the flash model: the
// configuration records too, which the image range leaves out.
DeviceFlash ExpectedFlash(RecordTable table);
const DeviceFlash& ReleaseFlash();

// Empty when the flash equals `expected` in both areas; otherwise where it differs first and
// how many bytes differ, per area.
std::string FlashDiff(const DeviceFlash& device, const DeviceFlash& expected = ReleaseFlash());

// Empty when the device holds the whole release and started it exactly once.
std::string WholeReleaseHeld(const DeviceFlash& device, uint64_t starts,
                             const DeviceFlash& expected = ReleaseFlash());
std::string WholeReleaseHeld(const sim::CBootloaderSim& device,
                             const DeviceFlash& expected = ReleaseFlash());

// The program flash erased and nothing started: what a failed upgrade leaves after its erase.
bool ErasedAndNotStarted(const sim::CBootloaderSim& device);

}  // namespace velmar::test
