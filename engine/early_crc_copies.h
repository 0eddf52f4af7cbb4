#pragma once
// A CRC request's early copies (it changes nothing on the device, so a copy costs nothing but
// a late answer): the first resend after an early wait, each later wait doubled up to the
// fixed delay, the request given up when its fixed tries would have been, the last of them
// sent. A lost request or answer then costs a fraction of the wait, and a slow device still
// has its whole time for the first request's answer.
#include <algorithm>

#include "engine/resend_schedule.h"

namespace velmar {

class CEarlyCrcCopies final : public IResendSchedule {
 public:
  // Armed for a request of `tries` sends `delayMs` apart whose first resend comes after
  // earlyMs (0 or not below delayMs: not armed, the fixed tries apply).
  void Arm(uint16_t earlyMs, uint16_t delayMs, uint16_t tries) {
    waitMs_ = tries > 1 && earlyMs < delayMs ? earlyMs : 0;
    delayMs_ = delayMs;
    tries_ = tries;
  }
  void Disarm() { waitMs_ = 0; }
  bool Armed() const { return waitMs_ > 0; }

  uint32_t FirstWaitMs() const override { return waitMs_; }
  std::optional<uint64_t> ResendDue(uint64_t nowMs, uint64_t firstSentMs) override {
    const uint64_t giveUpAt = firstSentMs + uint64_t{delayMs_} * (tries_ - 1);
    if (nowMs >= giveUpAt) return std::nullopt;
    waitMs_ = static_cast<uint16_t>(std::min<uint32_t>(2u * waitMs_, delayMs_));
    return std::min<uint64_t>(nowMs + waitMs_, giveUpAt);
  }
  bool EndsByTime() const override { return true; }

 private:
  uint16_t waitMs_ = 0;
  uint16_t delayMs_ = 0;
  uint16_t tries_ = 0;
};

}  // namespace velmar
