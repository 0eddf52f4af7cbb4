/*
 * A fault strikes when a draw falls under its configured probability, and may then take more draws
 * for its byte, bit, cut point or code. They all use the one generator random_, so adding,
 * skipping or reordering a draw shifts the later decisions of a seeded run.
 */
#include "tools/sim/fault_injector.h"

namespace velmar::sim {

CFaultInjector::CFaultInjector(const SimOptions& options)
    : random_(options.seed),
      lossIn_(options.lossIn),
      lossOut_(options.lossOut),
      duplicate_(options.duplicate),
      corrupt_(options.corrupt),
      split_(options.split),
      otherCode_(options.otherCode),
      late_(options.late),
      latencyMs_(options.latencyMs),
      jitterMs_(options.jitterMs),
      lateMs_(options.lateMs) {}

bool CFaultInjector::Chance(double probability) {
  // Certain outcomes take no draw: a run with every fault off consumes no randomness.
  if (probability <= 0) return false;
  if (probability >= 1) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < probability;
}

// bound must be at least 1: for 0, bound - 1 would wrap to the full 64-bit range.
uint64_t CFaultInjector::Below(uint64_t bound) {
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_);
}

std::optional<size_t> CFaultInjector::Corrupt(std::span<uint8_t> reply) {
  if (reply.empty() || !Chance(corrupt_)) return std::nullopt;
  const size_t index = Below(reply.size());
  reply[index] ^= static_cast<uint8_t>(1u << Below(8));
  return index;
}

std::optional<size_t> CFaultInjector::SplitPoint(size_t size) {
  if (size < 2 || !Chance(split_)) return std::nullopt;
  return 1 + Below(size - 1);
}

std::optional<uint8_t> CFaultInjector::OtherCode(uint8_t code) {
  if (!Chance(otherCode_)) return std::nullopt;
  // With code 2, draws 0 and 1 stay, while 2, 3 and 4 become 3, 4 and 5.
  uint8_t other = static_cast<uint8_t>(Below(5));
  if (other >= code) ++other;  // skips the right code
  return other;
}

uint32_t CFaultInjector::DelayMs() {
  if (jitterMs_ == 0) return latencyMs_;
  return latencyMs_ + static_cast<uint32_t>(Below(uint64_t{jitterMs_} + 1));
}

}  // namespace velmar::sim
