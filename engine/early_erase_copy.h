#pragma once
// An erase's one early copy: the first resend after an early wait, every later one the fixed
// delay after the previous send, and the erase given up when its fixed tries would have been.
// A lost erase or answer then costs the early wait, and a device whose erase takes longer gets
// one erase more at most, where doubling waits would give it one per doubling.
#include <algorithm>

#include "engine/resend_schedule.h"

namespace velmar {

class CEarlyEraseCopy final : public IResendSchedule {
 public:
  // Armed for an erase of `tries` sends `delayMs` apart whose first resend comes after earlyMs
  // (0 or not below delayMs: not armed, the fixed tries apply).
  void Arm(uint16_t earlyMs, uint16_t delayMs, uint16_t tries) {
    earlyMs_ = tries > 1 && earlyMs < delayMs ? earlyMs : 0;
    delayMs_ = delayMs;
    tries_ = tries;
  }
  void Disarm() { earlyMs_ = 0; }
  bool Armed() const { return earlyMs_ > 0; }

  uint32_t FirstWaitMs() const override { return earlyMs_; }
  std::optional<uint64_t> ResendDue(uint64_t nowMs, uint64_t firstSentMs) override {
    // Given up when the fixed tries would have been, as their last copy goes out.
    const uint64_t giveUpAt = firstSentMs + uint64_t{delayMs_} * (tries_ - 1);
    if (nowMs >= giveUpAt) return std::nullopt;
    return std::min<uint64_t>(nowMs + delayMs_, giveUpAt);
  }
  bool EndsByTime() const override { return true; }

 private:
  uint16_t earlyMs_ = 0;
  uint16_t delayMs_ = 0;
  uint16_t tries_ = 0;
};

}  // namespace velmar
