#pragma once
// The protocol's resends, the window's: each resend a fixed delay after the previous send,
// the command given up when its tries have all gone out.
#include "engine/resend_schedule.h"

namespace velmar {

class CFixedTries final : public IResendSchedule {
 public:
  void Arm(uint16_t delayMs) { delayMs_ = delayMs; }
  uint16_t DelayMs() const { return delayMs_; }

  uint32_t FirstWaitMs() const override { return delayMs_; }
  std::optional<uint64_t> ResendDue(uint64_t nowMs, uint64_t) override { return nowMs + delayMs_; }
  bool EndsByTime() const override { return false; }

 private:
  uint16_t delayMs_ = 0;
};

}  // namespace velmar
