#pragma once
// When the pending command goes out again, and when it is given up. The engine asks its
// schedule once a command's wait has run out; the schedule's own state says how long the
// next wait is. Implementations: CFixedTries (the window's), CEarlyCrcCopies and CResendTimer
// (the command line's).
#include <cstdint>
#include <optional>

namespace velmar {

class IResendSchedule {
 public:
  virtual ~IResendSchedule() = default;
  // The sends a command built with `count` tries gets; a schedule that ends by time only
  // needs a count that outlasts the resends its time allows.
  virtual uint16_t TriesFor(uint16_t count) const { return count; }
  // How long the first send waits for its answer.
  virtual uint32_t FirstWaitMs() const = 0;
  // The wait after a send ran out at `nowMs`: when the resend sent now falls due in turn, or
  // nothing when the command is given up instead (first sent at `firstSentMs`).
  virtual std::optional<uint64_t> ResendDue(uint64_t nowMs, uint64_t firstSentMs) = 0;
  // Given up by time (ResendDue) rather than by the count of tries: each resend then leaves
  // the count at one at least, so it only tells an answer after a resend from one to a single
  // send.
  virtual bool EndsByTime() const = 0;
};

}  // namespace velmar
