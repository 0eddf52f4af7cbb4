#include "tools/upgrade/checkpoint_policy.h"

#include <algorithm>

#include "link/crc16.h"

namespace velmar {

CCheckpointPolicy::CCheckpointPolicy(const CStreamLayout& layout, uint32_t every)
    : layout_(layout), every_(std::max<uint32_t>(every, 1)) {}

uint32_t CCheckpointPolicy::Start(uint32_t frame) {
  shadow_.assign(layout_.Range().length, 0xFF);
  layout_.Write(0, frame, shadow_);
  shadowFrames_ = frame;
  matched_ = highWater_ = from_ = frame;
  windowJumps_ = 0;
  return NextPause(frame);
}

CCheckpointPolicy::CrcAsk CCheckpointPolicy::Stop(uint32_t next) {
  ++checkpoints_;
  // Frames below the high-water mark went out before: the stream is repairing a window.
  if (next > from_) framesResent_ += std::min(next, highWater_) - std::min(from_, highWater_);
  stoppedAt_ = next;
  highWater_ = std::max(highWater_, next);
  // Only ever adds frames: every frame sent, once or twice, leaves the same bytes behind.
  layout_.Write(shadowFrames_, highWater_, shadow_);
  shadowFrames_ = std::max(shadowFrames_, highWater_);
  expected_ = ComputeCrc16(shadow_.data(), static_cast<uint32_t>(shadow_.size()));
  return {layout_.Range().start, layout_.Range().length, expected_};
}

CCheckpointPolicy::Decision CCheckpointPolicy::Answer(uint16_t deviceCrc) {
  if (deviceCrc == expected_) {
    // The device holds every frame sent so far, also those a stopped stream had not reached.
    matched_ = highWater_;
    windowJumps_ = 0;
    from_ = highWater_;
    const Next next = stoppedAt_ == highWater_ ? Next::Continue : Next::SeekTo;
    return {next, highWater_, NextPause(highWater_)};
  }
  ++windowJumps_;
  if (windowJumps_ > kJumpsPerWindow ||
      framesResent_ + (highWater_ - matched_) > ResendBudget()) {
    return {Next::GiveUp, matched_, 0};
  }
  ++jumpsBack_;
  from_ = matched_;
  // The repair is checked as soon as the window is sent again.
  return {Next::SeekTo, matched_, highWater_};
}

}  // namespace velmar
