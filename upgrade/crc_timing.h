#pragma once
// What this device has shown of its CRC answers during a run: how long it takes for a range,
// the tries a request gets from that, and which answers may be late copies of earlier requests.
// Times come in as arguments, so tests drive it without an engine, a clock or threads.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/retry_policy.h"

namespace velmar {

class CCrcTiming {
 public:
  // A CRC request is answered within this long, or not at all.
  static constexpr uint64_t kAllowanceMs = 5000;

  // An answer came `elapsedMs` after its request for `length` bytes. Only a request answered
  // before a copy of it went out (`sentOnce`) tells the device's time: after a copy the answer
  // may be to either, and a wait built on the longer figure would grow with each loss.
  void Answered(uint64_t elapsedMs, uint32_t length, bool sentOnce);
  // An answer that tells the device's time for a few bytes and nothing per KiB (the probe).
  void AnsweredSmall(uint64_t elapsedMs);
  // Counted in the longest answer only (the final question's).
  void NoteLongest(uint64_t elapsedMs);

  // A checkpoint's tries for `length` bytes: never a copy before the device could have answered
  // the first (three times what it has shown for a range that long, and the way there and back
  // twice), and given up only when the window's tries would be.
  Tries CheckpointTries(Tries asked, uint32_t length, double linkMs) const;
  // The final question's: sent again sooner than the protocol's wait once the device's CRC
  // time is known and the link's is (linkMs), given up no sooner.
  Tries FinalTries(Tries asked, uint32_t rangeLength, std::optional<double> linkMs) const;
  // How many of `left` bytes the device sums within about a second, by what it has shown.
  uint32_t PartWithinSecond(uint32_t left) const;

  bool Measured() const { return msPerKib_ >= 0; }
  // The longest any answer took; nothing before the first.
  std::optional<uint64_t> Longest() const;
  uint64_t LongestOrZero() const { return longestMs_; }

  // A request whose answer carried `deviceCrc` was sent `unanswered` more times than it was
  // answered; those copies may still be answered until the allowance after `lastSentMs`.
  // `probe`: the probe's, of erased flash, so never the image's CRC.
  void NoteCopies(uint16_t deviceCrc, uint32_t unanswered, uint64_t lastSentMs, bool probe);
  // An answer that an earlier request's copy may have drawn: it says nothing of the current
  // one. Counted off against the copies that request left unanswered.
  bool TakeStaleCopy(uint16_t deviceCrc, uint64_t nowMs);
  // A copy of a span's request (not the probe's) may still be answered.
  bool SpanCopiesPending(uint64_t nowMs) const;
  // Requests whose answers' value no one knows (unanswered ones) went out until `lastSentMs`.
  void UnknownCopiesAfter(uint64_t lastSentMs);
  bool UnknownCopiesPending(uint64_t nowMs) const { return nowMs < unknownUntilMs_; }

 private:
  struct Copies {
    uint16_t deviceCrc;  // what the request's answers carry
    uint32_t left;       // its sends not yet answered
    uint64_t untilMs;    // after this no answer to it can come
    bool probe;
  };
  // The slowest first-try answer per KiB; -1: none yet.
  double msPerKib_ = -1;
  uint64_t slowestMs_ = 0;  // the slowest first-try answer of any length
  uint64_t longestMs_ = 0;
  bool answered_ = false;
  std::vector<Copies> copies_;
  uint64_t unknownUntilMs_ = 0;
};

}  // namespace velmar
