#include "upgrade/crc_timing.h"

#include <algorithm>

namespace velmar {
namespace {

// The shortest span a CRC answer's time is measured over: a checkpoint's span may be a few
// bytes, where the way there and back is all of its time, and must not make every later wait
// the longest.
constexpr uint32_t kMeasureMinBytes = 16 * 1024;
// A checkpoint's copy before any range was measured, and at least the final question's.
constexpr double kFirstCheckEarlyMs = 250;
constexpr double kFinalEarlyMs = 1000;
// A copy never goes out sooner, whatever the device has shown: below it a pass or a busy host
// turns waits into copies.
constexpr double kMinCopyMs = 15;
// Copies are kept this long past the allowance: a late answer is late by the link's time too.
constexpr uint64_t kCopySlackMs = 1000;

}  // namespace

void CCrcTiming::Answered(uint64_t elapsedMs, uint32_t length, bool sentOnce) {
  NoteLongest(elapsedMs);
  if (length == 0 || !sentOnce) return;
  slowestMs_ = std::max(slowestMs_, elapsedMs);
  const double kib = std::max(length, kMeasureMinBytes) / 1024.0;
  msPerKib_ = std::max(msPerKib_, elapsedMs / kib);
}

void CCrcTiming::AnsweredSmall(uint64_t elapsedMs) {
  NoteLongest(elapsedMs);
  slowestMs_ = std::max(slowestMs_, elapsedMs);
}

void CCrcTiming::NoteLongest(uint64_t elapsedMs) {
  answered_ = true;
  longestMs_ = std::max(longestMs_, elapsedMs);
}

Tries CCrcTiming::CheckpointTries(Tries asked, uint32_t length, double linkMs) const {
  const double perKibMs =
      msPerKib_ < 0 ? 0 : msPerKib_ * std::max(length, kMeasureMinBytes) / 1024.0;
  const double shownMs = std::max(static_cast<double>(slowestMs_), perKibMs);
  const double copyMs =
      std::max({kMinCopyMs, msPerKib_ < 0 ? kFirstCheckEarlyMs : 0.0, 3 * shownMs + 2 * linkMs});
  if (copyMs < asked.delayMs) asked.earlyMs = static_cast<uint16_t>(copyMs);
  return asked;
}

Tries CCrcTiming::FinalTries(Tries asked, uint32_t rangeLength,
                             std::optional<double> linkMs) const {
  if (!linkMs || msPerKib_ < 0) return asked;
  // Twice what the checkpoints say the whole range takes the device, and the way there and
  // back; a device slower than that gets a copy of the request, never less time.
  const double rangeMs = msPerKib_ * rangeLength / 1024.0;
  const double earlyMs = std::max<double>(kFinalEarlyMs, *linkMs + 2 * rangeMs);
  if (earlyMs < asked.delayMs) asked.earlyMs = static_cast<uint16_t>(earlyMs);
  return asked;
}

uint32_t CCrcTiming::PartWithinSecond(uint32_t left) const {
  if (msPerKib_ <= 0) return left;
  return std::min<uint32_t>(left, static_cast<uint32_t>(std::max(64.0, 1000 / msPerKib_) * 1024));
}

std::optional<uint64_t> CCrcTiming::Longest() const {
  if (!answered_) return std::nullopt;
  return longestMs_;
}

void CCrcTiming::NoteCopies(uint16_t deviceCrc, uint32_t unanswered, uint64_t lastSentMs,
                            bool probe) {
  if (unanswered > 0)
    copies_.push_back({deviceCrc, unanswered, lastSentMs + kAllowanceMs + kCopySlackMs, probe});
}

bool CCrcTiming::TakeStaleCopy(uint16_t deviceCrc, uint64_t nowMs) {
  std::erase_if(copies_, [nowMs](const Copies& c) { return c.left == 0 || nowMs >= c.untilMs; });
  for (Copies& c : copies_) {
    if (c.deviceCrc != deviceCrc) continue;
    --c.left;
    return true;
  }
  return false;
}

bool CCrcTiming::SpanCopiesPending(uint64_t nowMs) const {
  return std::any_of(copies_.begin(), copies_.end(), [nowMs](const Copies& c) {
    return !c.probe && c.left > 0 && nowMs < c.untilMs;
  });
}

void CCrcTiming::UnknownCopiesAfter(uint64_t lastSentMs) {
  unknownUntilMs_ = std::max(unknownUntilMs_, lastSentMs + kAllowanceMs + kCopySlackMs);
}

}  // namespace velmar
