#include "engine/resend_timer.h"

#include <algorithm>
#include <cmath>

namespace velmar {
namespace {

// The tick's own granularity: a variation below it is not measurable.
constexpr double kTickMs = 1;

}  // namespace

void CResendTimer::OnAnswer(double ms) {
  ms = std::max(ms, 0.0);
  if (samples_ == 0) {
    smoothedMs_ = ms;
    variationMs_ = ms / 2;
  } else {
    // Gains of 1/4 and 1/8: a run of slow answers moves the wait within a few frames, one slow
    // answer only a little.
    variationMs_ = 0.75 * variationMs_ + 0.25 * std::fabs(smoothedMs_ - ms);
    smoothedMs_ = 0.875 * smoothedMs_ + 0.125 * ms;
  }
  ++samples_;
  backoffs_ = 0;
}

void CResendTimer::OnTimeout() {
  ++timeouts_;
  // Beyond the ceiling a doubling changes nothing; the count stays small so it cannot overflow.
  if (BaseMs() << backoffs_ < timing_.ceilingMs) ++backoffs_;
}

uint32_t CResendTimer::BaseMs() const {
  if (samples_ == 0) return std::max(timing_.initialMs, timing_.floorMs);
  const double ms = smoothedMs_ + std::max(kTickMs, timing_.k * variationMs_);
  return std::clamp(static_cast<uint32_t>(std::ceil(ms)), uint32_t{timing_.floorMs},
                    uint32_t{timing_.ceilingMs});
}

uint32_t CResendTimer::TimeoutMs() const {
  return std::min<uint32_t>(BaseMs() << backoffs_, timing_.ceilingMs);
}

std::optional<uint64_t> CResendTimer::ResendDue(uint64_t nowMs, uint64_t firstSentMs) {
  const uint64_t giveUpAt = firstSentMs + timing_.giveUpMs;
  if (nowMs >= giveUpAt) return std::nullopt;
  OnTimeout();
  return std::min<uint64_t>(nowMs + TimeoutMs(), giveUpAt);
}

CResendTimer::Estimate CResendTimer::Figures() const {
  return {smoothedMs_, variationMs_, TimeoutMs(), samples_, timeouts_};
}

}  // namespace velmar
