#pragma once
// Decides, from one seeded generator, which faults hit each datagram. The same seed and the
// same traffic give the same faults, so a failing run can be repeated.
#include <cstdint>
#include <optional>
#include <random>
#include <span>

#include "tools/sim/sim_options.h"

namespace velmar::sim {

class CFaultInjector {
 public:
  explicit CFaultInjector(const SimOptions& options);

  bool DropIncoming() { return Chance(lossIn_); }
  bool DropReply() { return Chance(lossOut_); }
  bool DuplicateReply() { return Chance(duplicate_); }
  // How much later than its latency a reply leaves: lateMs for the share drawn late, else 0.
  uint32_t LateMs() { return Chance(late_) ? lateMs_ : 0; }
  // Flips one bit of one byte; returns the index of the byte flipped.
  std::optional<size_t> Corrupt(std::span<uint8_t> reply);
  // Where to cut a reply into two datagrams (1 to size-1), if it is cut.
  std::optional<size_t> SplitPoint(size_t size);
  // Latency plus a uniform share of the jitter.
  uint32_t DelayMs();
  // The code a reply to `code` carries instead, if it is hit: one of 0 to 5 other than `code`,
  // as an error answer or a code byte changed on the way would be.
  std::optional<uint8_t> OtherCode(uint8_t code);

 private:
  bool Chance(double probability);
  uint64_t Below(uint64_t bound);  // uniform in [0, bound)

  std::mt19937_64 random_;
  double lossIn_, lossOut_, duplicate_, corrupt_, split_, otherCode_, late_;
  uint32_t latencyMs_, jitterMs_, lateMs_;
};

}  // namespace velmar::sim
