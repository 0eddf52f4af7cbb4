#pragma once
// Many simulated bootloaders in one process, each at its own address on the same port, served
// by one thread that polls all their sockets: a fleet of 64 costs one thread, not 64.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/bootloader_sim.h"
#include "tools/sim/sim_options.h"

namespace velmar::sim {

inline constexpr size_t kMaxFleetDevices = 1024;

// The devices' addresses: `count` consecutive addresses from each of `starts`, in that order.
// Nothing when a start is not an IPv4 address, count is outside 1 to kMaxFleetDevices or the
// total exceeds it, an address repeats, or (with more than one device) an address leaves
// 127.0.0.0/8; `error` then says which.
std::optional<std::vector<std::string>> FleetAddresses(const std::vector<std::string>& starts,
                                                       size_t count, std::string& error);

// Where device `address` writes its dump: the address inserted before the extension
// ("flash.hex" -> "flash-127.0.0.2.hex").
std::string DevicePath(const std::string& path, const std::string& address);

class CSimFleet {
 public:
  // One device per address, each with `options` except for its address, its seed (seed plus
  // its index), its dump path and, with several devices, its address before its event lines.
  // `threads` serving threads share the devices, each polling every threads-th one.
  CSimFleet(const SimOptions& options, const std::vector<std::string>& addresses,
            size_t threads = 1);
  ~CSimFleet();  // stops the serving thread
  CSimFleet(const CSimFleet&) = delete;
  CSimFleet& operator=(const CSimFleet&) = delete;

  // Binds every device (all on the port the first one got, when options.port is 0) and starts
  // the serving thread; false, with every device closed again, if one cannot be bound.
  bool Start();
  void Stop();  // idempotent

  uint16_t Port() const { return port_; }
  size_t Size() const { return addresses_.size(); }
  const std::string& Address(size_t index) const { return addresses_[index]; }
  // The devices exist from a successful Start on.
  const CBootloaderSim& Device(size_t index) const { return *devices_[index]; }
  // The first address that could not be bound, after a failed Start.
  const std::string& FailedAddress() const { return failedAddress_; }

  bool AllAppsStarted() const;

 private:
  void Serve(size_t first);

  std::vector<std::string> addresses_;
  std::vector<SimOptions> options_;  // one per device
  std::vector<std::unique_ptr<CBootloaderSim>> devices_;
  uint16_t port_ = 0;
  std::string failedAddress_;
  size_t threadCount_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopRequest_{false};
};

// The summary the program prints for several devices: a line per device up to
// kSummaryDeviceLines devices, then only the totals.
inline constexpr size_t kSummaryDeviceLines = 16;
std::string FormatFleetSummary(const CSimFleet& fleet);

}  // namespace velmar::sim
