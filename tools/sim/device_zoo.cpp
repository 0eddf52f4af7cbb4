/*
 * Describes each simulated device as a row of one constant table and turns a row into simulator
 * options. A name is looked up by a linear search, and the row found is laid over a base set of
 * options that the caller may already have changed. Two kinds of row also need the range of the
 * release image, which the caller either passes in or has laid out from a record table. An unknown
 * name gives a null pointer or an empty optional.
 */
#include "tools/sim/device_zoo.h"

#include <array>

#include "image/image_reader.h"

namespace velmar::sim {
namespace {

// The table is constexpr at namespace scope, so the pointers and spans handed out below stay valid
// for the whole run. Designators must keep the order in which ZooDevice declares its fields, or
// the row does not compile.
constexpr std::array kZoo = {
    ZooDevice{.name = "fixed-crc-300ms",
              .summary = "every CRC 300 ms after its request, whatever the range",
              .crcFixedMs = 300},
    ZooDevice{.name = "fixed-crc-1500ms",
              .summary = "every CRC 1.5 s; what comes meanwhile waits its turn",
              .crcFixedMs = 1500},
    ZooDevice{.name = "fixed-crc-2000ms",
              .summary = "every CRC 2 s; what comes meanwhile waits its turn",
              .crcFixedMs = 2000},
    ZooDevice{.name = "fixed-crc-1000ms-drops",
              .summary = "every CRC 1 s; what comes meanwhile is dropped",
              .crcFixedMs = 1000,
              .busy = BusyMode::kDrop},
    ZooDevice{.name = "crc-ignores-range",
              .summary = "answers every CRC request with the image range's CRC",
              .range = ZooRange::kIgnoresRange},
    ZooDevice{.name = "crc-image-range-only",
              .summary = "answers CRC requests for the image range only",
              .range = ZooRange::kImageRangeOnly},
    ZooDevice{.name = "strict-frames",
              .summary = "takes no frame past 232 bytes or 11 records",
              .strictFrames = true},
    ZooDevice{.name = "late-crc",
              .summary = "its 2nd CRC answer 3 s late, the device free meanwhile",
              .lateCrcAnswer = 2,
              .lateCrcMs = 3000},
    ZooDevice{.name = "power-save",
              .summary = "3 % of answers 100 ms late (a station in power save)",
              .late = 0.03,
              .lateMs = 100},
    ZooDevice{.name = "slow",
              .summary = "a CRC takes 2 ms per KiB, a program frame 0.5 ms",
              .crcMsPerKib = 2,
              .writeMs = 0.5},
    ZooDevice{.name = "one-frame",
              .summary = "a frame takes 0.5 ms; what comes meanwhile is dropped",
              .busy = BusyMode::kDrop,
              .writeMs = 0.5},
    ZooDevice{.name = "slow-erase",
              .summary = "an erase takes 2 s; what comes meanwhile waits its turn",
              .eraseMs = 2000},
};

}  // namespace

std::span<const ZooDevice> ZooDevices() {
  return kZoo;
}

const ZooDevice* FindZooDevice(std::string_view name) {
  for (const ZooDevice& device : kZoo)
    if (device.name == name) return &device;
  return nullptr;
}

SimOptions ApplyZooDevice(const ZooDevice& device, CrcRange imageRange, SimOptions base) {
  // A row can add behaviour but not take it away: a zero or default field is skipped. A base with
  // BusyMode::kDrop therefore still drops under "slow", whose busy is kQueue.
  if (device.crcFixedMs > 0) base.crcFixedMs = device.crcFixedMs;
  if (device.busy != BusyMode::kQueue) base.busy = device.busy;
  if (device.range == ZooRange::kIgnoresRange) base.crcFixedRange = imageRange;
  if (device.range == ZooRange::kImageRangeOnly) base.crcRangeOnly = imageRange;
  if (device.strictFrames) base.strictFrames = true;
  // The answer number is the switch for the pair: lateCrcMs in a row without lateCrcAnswer has no
  // effect.
  if (device.lateCrcAnswer > 0) {
    base.lateCrcAnswer = device.lateCrcAnswer;
    base.lateCrcMs = device.lateCrcMs;
  }
  if (device.late > 0) {
    base.late = device.late;
    base.lateMs = device.lateMs;
  }
  if (device.crcMsPerKib > 0) base.crcMsPerKib = device.crcMsPerKib;
  if (device.writeMs > 0) base.writeMs = device.writeMs;
  // The erase time alone would not occupy the device, so both fields are set: "slow-erase" gives
  // eraseTimeMs 2000 and eraseBusy true.
  if (device.eraseMs > 0) {
    base.eraseTimeMs = device.eraseMs;
    base.eraseBusy = true;
  }
  return base;
}

std::optional<SimOptions> ZooOptions(std::string_view name, CrcRange imageRange, SimOptions base) {
  const ZooDevice* device = FindZooDevice(name);
  if (device == nullptr) return std::nullopt;
  return ApplyZooDevice(*device, imageRange, std::move(base));
}

std::optional<SimOptions> ZooOptions(std::string_view name, RecordTable release, SimOptions base) {
  const ZooDevice* device = FindZooDevice(name);
  if (device == nullptr) return std::nullopt;
  // Stays at its default for a kAsAsked device, which is harmless because ApplyZooDevice reads the
  // range for the other two kinds only.
  CrcRange range;
  if (device->NeedsImageRange()) {  // a layout costs 5 MiB and a walk of the table
    const ImageRange image = ImageRangeOf(release);
    range = {image.start, image.length};
  }
  return ApplyZooDevice(*device, range, std::move(base));
}

}  // namespace velmar::sim
