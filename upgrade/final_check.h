#pragma once
// The final question's answer, judged before the workflow acts on it. Where an earlier CRC
// request's late answer could stand in for the final's own, the answer is taken only once it
// cannot be one: read past when it is a known copy, or held while late answers drain and the
// question asked once more. A value class: tests drive it with times and facts, no engine.
#include <cstdint>
#include <optional>

#include "upgrade/crc_timing.h"

namespace velmar {

class CFinalCheck {
 public:
  enum class Verdict : uint8_t {
    Take,      // the final's own answer: the workflow acts on it
    ReadPast,  // a late answer to an earlier request
    Drain,     // may be either: wait for late answers to pass, then ask again
  };
  // What the run asked before the final question.
  struct Before {
    bool otherCrcs = false;     // CRC requests other than the final one went out
    bool imageCrcSeen = false;  // one of their answers carried the image's CRC
    bool confirmed = false;     // the checkpoints saw the whole stream match
    uint64_t lastSpanAnswerMs = 0;
  };

  explicit CFinalCheck(uint16_t protocolWaitMs = 5000) : protocolWaitMs_(protocolWaitMs) {}

  // The question was handed to the workflow, or asked again after a drain.
  void Asked(uint64_t nowMs);
  Verdict Judge(uint16_t deviceCrc, uint16_t imageCrc, uint64_t nowMs, const Before& before,
                CCrcTiming& timing);
  // Late answers pass until then; the question is asked again at that moment.
  std::optional<uint64_t> DrainUntilMs() const { return drainUntilMs_; }
  bool Draining() const { return drainUntilMs_.has_value(); }
  uint32_t Asks() const { return asks_; }
  std::optional<uint64_t> AskedAtMs() const {
    return asks_ > 0 ? std::optional<uint64_t>(askedAtMs_) : std::nullopt;
  }

 private:
  uint16_t protocolWaitMs_;
  uint32_t asks_ = 0;
  uint64_t askedAtMs_ = 0;
  std::optional<uint64_t> drainUntilMs_;
};

}  // namespace velmar
