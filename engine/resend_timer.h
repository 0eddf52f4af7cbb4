#pragma once
// When to send a program frame again, timed from the device's own answers: a smoothed answer
// time plus a multiple of its variation, held between a floor and a ceiling, doubled after each
// time-out until an answer is measured again. Only answers to frames sent once are measured:
// an answer after a resend may belong to either send.
#include <cstdint>

#include "engine/resend_schedule.h"

namespace velmar {

struct ResendTiming {
  uint16_t floorMs;    // never sooner: below it a pass or a busy host turns waits into resends
  uint16_t ceilingMs;  // never later, backed off or not
  uint16_t initialMs;  // before the first answer is measured
  uint8_t k;           // multiple of the variation added to the smoothed answer time
  // A frame unanswered this long after its first send has run out of tries.
  uint16_t giveUpMs;
};

// The command line's timing; its figures were chosen on the simulator (docs/PERFORMANCE.md).
inline constexpr ResendTiming kAdaptiveResend{5, 1000, 250, 4, 1500};

// As the program frames' resend schedule, a frame is given up by time: giveUpMs after its first
// send, the waits before it growing with each resend.
class CResendTimer final : public IResendSchedule {
 public:
  struct Estimate {
    double smoothedMs;   // -1 until the first answer
    double variationMs;  // -1 until the first answer
    uint32_t timeoutMs;  // the wait a frame sent now gets
    uint32_t samples;    // answers measured
    uint32_t timeouts;   // resends it timed
  };

  explicit CResendTimer(ResendTiming timing) : timing_(timing) {}

  // The answer to a frame sent once came `ms` after the send.
  void OnAnswer(double ms);
  // A frame's wait ran out and it goes out again.
  void OnTimeout();
  // How long a frame sent now waits for its answer.
  uint32_t TimeoutMs() const;
  const ResendTiming& Timing() const { return timing_; }
  Estimate Figures() const;

  uint16_t TriesFor(uint16_t) const override { return UINT16_MAX; }
  uint32_t FirstWaitMs() const override { return TimeoutMs(); }
  std::optional<uint64_t> ResendDue(uint64_t nowMs, uint64_t firstSentMs) override;
  bool EndsByTime() const override { return true; }

 private:
  uint32_t BaseMs() const;

  ResendTiming timing_;
  double smoothedMs_ = -1;
  double variationMs_ = -1;
  uint32_t backoffs_ = 0;  // time-outs since the last measured answer
  uint32_t samples_ = 0;
  uint32_t timeouts_ = 0;
};

}  // namespace velmar
