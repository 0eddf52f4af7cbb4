/*
 * Compares a simulated device's flash with what a record table should leave there, and words the
 * differences as text in which empty means equal. The expected contents come from sending the
 * table's records through the simulator's own payload walker and flash model. The release's
 * contents are computed once and shared by later calls.
 */
#include "tests/support/release_judge.h"

#include <algorithm>
#include <cstdio>

#include "image/image_reader.h"
#include "tools/sim/bootloader_sim.h"
#include "tools/sim/flash_model.h"
#include "tools/sim/program_payload.h"

namespace velmar::test {
namespace {

// Gives "" for equal areas. A size difference is reported alone, because bytes can only be paired
// up when both sides have the same length.
std::string AreaDiff(const char* area, uint32_t base, const std::vector<uint8_t>& got,
                     const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) {
    return std::string(area) + " has " + std::to_string(got.size()) + " bytes, not " +
           std::to_string(want.size());
  }
  // The size check above keeps this from reading past the end of want, whose length the call is
  // not told.
  const auto first = std::mismatch(got.begin(), got.end(), want.begin());
  if (first.first == got.end()) return "";
  size_t count = 0;
  for (size_t i = 0; i < got.size(); ++i) count += got[i] != want[i];
  char text[160];
  std::snprintf(text, sizeof text, "%s differs in %zu bytes, first at 0x%08X (0x%02X, not 0x%02X)",
                area, count, base + static_cast<uint32_t>(first.first - got.begin()), *first.first,
                *first.second);
  return text;
}

}  // namespace

DeviceFlash FlashOf(const sim::CBootloaderSim& device) {
  return {device.ProgramFlash(), device.ConfigFlash()};
}

DeviceFlash ExpectedFlash(RecordTable table) {
  CImageReader reader(table);
  std::vector<uint8_t> payload;
  uint8_t record[kMaxRecordBytes];
  reader.Rewind();
  // A length of 0 ends the table. The records are joined back to back, the form in which the
  // walker takes a payload.
  while (const uint16_t n = reader.ReadRecord(record))
    payload.insert(payload.end(), record, record + n);
  sim::CFlashModel flash;
  sim::CProgramPayload walker;
  walker.Apply(payload, [&flash](uint32_t address, std::span<const uint8_t> data) {
    flash.Write(address, data);
  });
  return {flash.Program(), flash.Config()};
}

const DeviceFlash& ReleaseFlash() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // as a default argument.
  static const DeviceFlash release = ExpectedFlash(ReleaseTable());
  return release;
}

std::string FlashDiff(const DeviceFlash& device, const DeviceFlash& expected) {
  std::string diff = AreaDiff("program flash", 0x9D000000, device.program, expected.program);
  const std::string config =
      AreaDiff("configuration area", 0x9FC00000, device.config, expected.config);
  // The separator is added only when the program area differed as well, so a lone difference has
  // no leading "; ".
  if (!config.empty()) diff += (diff.empty() ? "" : "; ") + config;
  return diff;
}

std::string WholeReleaseHeld(const DeviceFlash& device, uint64_t starts,
                             const DeviceFlash& expected) {
  std::string diff = FlashDiff(device, expected);
  if (starts != 1) {
    diff += (diff.empty() ? "" : "; ") + std::string("started ") + std::to_string(starts) +
            " times, not once";
  }
  return diff;
}

std::string WholeReleaseHeld(const sim::CBootloaderSim& device, const DeviceFlash& expected) {
  return WholeReleaseHeld(FlashOf(device), device.Stats().runAppCount, expected);
}

bool ErasedAndNotStarted(const sim::CBootloaderSim& device) {
  const std::vector<uint8_t> program = device.ProgramFlash();
  // Both conditions are needed: a device that never started may still hold half an image.
  return device.Stats().runAppCount == 0 &&
         std::all_of(program.begin(), program.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace velmar::test
