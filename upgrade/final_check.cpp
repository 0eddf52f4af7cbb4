#include "upgrade/final_check.h"

#include <algorithm>

namespace velmar {
namespace {

// The question is asked once more at most: after a drain no earlier request can be answered.
constexpr uint32_t kAsks = 2;

}  // namespace

void CFinalCheck::Asked(uint64_t nowMs) {
  drainUntilMs_.reset();
  ++asks_;
  askedAtMs_ = nowMs;
}

CFinalCheck::Verdict CFinalCheck::Judge(uint16_t deviceCrc, uint16_t imageCrc, uint64_t nowMs,
                                        const Before& before, CCrcTiming& timing) {
  if (drainUntilMs_) return Verdict::ReadPast;
  asks_ = std::max<uint32_t>(asks_, 1);  // a flow that asked through the workflow alone
  if (asks_ >= kAsks) return Verdict::Take;
  const bool matches = deviceCrc == imageCrc;
  if (!matches && timing.TakeStaleCopy(deviceCrc, nowMs)) return Verdict::ReadPast;
  // The probe's answers are of erased flash, never the image's CRC: only a mismatch may be one.
  const bool unknownLate = !matches && timing.UnknownCopiesPending(nowMs);
  if (!before.otherCrcs && !unknownLate) return Verdict::Take;
  const uint64_t waitMs = std::min<uint64_t>(protocolWaitMs_, 2 * timing.LongestOrZero() + 500);
  if (matches) {
    // No copy of a span's request is unanswered and the last span's answer came long enough
    // before the question for any duplicate of it to have come too.
    if (!timing.SpanCopiesPending(nowMs) && askedAtMs_ >= before.lastSpanAnswerMs + waitMs)
      return Verdict::Take;
    // No other answer carried the image's CRC, and the checkpoints saw every frame match.
    if (!before.imageCrcSeen && before.confirmed) return Verdict::Take;
  }
  drainUntilMs_ = nowMs + waitMs;
  return Verdict::Drain;
}

}  // namespace velmar
