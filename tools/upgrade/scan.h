#pragma once
// Which bootloaders answer in a range of addresses: one socket asks every host address for its
// bootloader version at a paced rate, twice, and lists those that answered, in address order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// The widest range scanned: a /16 is 65534 hosts, a few seconds at the paced rate.
inline constexpr int kWidestScanPrefix = 16;

struct ScanRange {
  uint32_t first = 0;  // host byte order, the first address asked
  uint32_t last = 0;   // the last address asked, included
  std::string text;    // the network as "a.b.c.d/n", host bits cleared
  size_t Hosts() const { return static_cast<size_t>(last - first) + 1; }
  bool Contains(uint32_t address) const { return address >= first && address <= last; }
};

// "a.b.c.d/n" with n from kWidestScanPrefix to 32; host bits given are cleared. Its hosts
// leave out the network and broadcast addresses, except for /31 and /32, whose addresses
// are all asked. Nothing, with `error` saying why, for anything else.
std::optional<ScanRange> ParseScanRange(std::string_view text, std::string& error);

struct ScanHit {
  uint32_t address = 0;  // host byte order
  uint8_t major = 0, minor = 0;
  bool operator==(const ScanHit&) const = default;
};

struct ScanTiming {
  std::chrono::milliseconds gap{200};           // between an address' two tries
  std::chrono::microseconds sendInterval{100};  // the pace: one datagram per interval
  std::chrono::milliseconds lastWait{200};      // for answers after the last send
};

struct ScanFigures {
  size_t hostsAsked = 0;
  size_t datagramsSent = 0;  // the platform took them
  size_t sendFailures = 0;
  std::string sendError;  // the first failure's cause, empty when none failed
  double seconds = 0;
};

// Asks every host of `range` on `port`; nothing is ever sent outside it. Only a well-formed
// version reply from an address that was asked counts, and only its first one. A raised
// `interrupt` ends the scan early with what answered so far.
std::vector<ScanHit> ScanForBootloaders(const ScanRange& range, uint16_t port,
                                        ScanFigures* figures = nullptr, ScanTiming timing = {},
                                        const std::atomic<bool>* interrupt = nullptr);

}  // namespace velmar
