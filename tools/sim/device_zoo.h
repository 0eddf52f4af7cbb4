#pragma once
// Named devices that keep to the protocol's letter and no more: each one does something a
// bootloader may do and the protocol does not rule out (a CRC that takes a fixed time, that
// ignores the range asked, frames held to the stated size...). A host that upgrades them all
// assumes nothing beyond the protocol. The table is the one place they are described.
#include <optional>
#include <span>
#include <string_view>

#include "image/record_table.h"
#include "tools/sim/sim_options.h"

namespace velmar::sim {

// How a zoo device treats the range a CRC request names.
enum class ZooRange : uint8_t {
  kAsAsked,        // computes the range asked
  kIgnoresRange,   // answers with its CRC of the image range, whatever was asked
  kImageRangeOnly  // answers requests for the image range, no other
};

// One device of the zoo: what it does differently from the default simulator. Fields left at
// their zero leave the options as they were.
struct ZooDevice {
  std::string_view name;
  std::string_view summary;  // for --zoo list: at most 56 characters, to fit 80 columns
  double crcFixedMs = 0;
  BusyMode busy = BusyMode::kQueue;
  ZooRange range = ZooRange::kAsAsked;
  bool strictFrames = false;
  uint64_t lateCrcAnswer = 0;
  uint32_t lateCrcMs = 0;
  double late = 0;
  uint32_t lateMs = 0;
  double crcMsPerKib = 0;
  double writeMs = 0;
  uint32_t eraseMs = 0;  // an erase this long, the device busy meanwhile

  bool NeedsImageRange() const { return range != ZooRange::kAsAsked; }
};

// Every device of the zoo, in the order --zoo list prints them.
std::span<const ZooDevice> ZooDevices();
const ZooDevice* FindZooDevice(std::string_view name);

// `base` with the device's ways laid over it; the other fields of `base` stay as they were.
// `imageRange` is the range the release's CRC request names (ImageRangeOf of its table).
SimOptions ApplyZooDevice(const ZooDevice& device, CrcRange imageRange, SimOptions base = {});

// The options of the device named `name`, over `base`; nothing for a name not in the zoo.
std::optional<SimOptions> ZooOptions(std::string_view name, CrcRange imageRange,
                                     SimOptions base = {});
// The same with the image range laid out from the release table the host will stream.
std::optional<SimOptions> ZooOptions(std::string_view name, RecordTable release,
                                     SimOptions base = {});

}  // namespace velmar::sim
