#include "upgrade/checkpoint_policy.h"

#include <algorithm>

#include "link/crc16.h"

namespace velmar {

CCheckpointPolicy::CCheckpointPolicy(const CStreamLayout& layout, uint32_t every)
    : layout_(layout), every_(std::max<uint32_t>(every, 1)) {}

uint32_t CCheckpointPolicy::Start(uint32_t frame) {
  // A release that goes up frame by frame needs no shadow: the layout knows its CRCs.
  if (!layout_.Ascending()) {
    shadow_.assign(layout_.Range().length, 0xFF);
    layout_.Write(0, frame, shadow_);
  }
  shadowFrames_ = frame;
  aheadFrames_ = UINT32_MAX;
  matched_ = highWater_ = from_ = frame;
  windowJumps_ = 0;
  searching_ = false;
  lastFound_ = UINT32_MAX;
  foundAgain_ = 0;
  return NextPause(frame);
}

CCheckpointPolicy::CrcAsk CCheckpointPolicy::Stop(uint32_t next) {
  ++checkpoints_;
  // Frames below the high-water mark went out before: the stream is repairing a window.
  if (next > from_) framesResent_ += std::min(next, highWater_) - std::min(from_, highWater_);
  stoppedAt_ = next;
  highWater_ = std::max(highWater_, next);
  const CrcAsk ask = Expected(highWater_);
  expected_ = ask.crc;
  // Only ever adds frames: every frame sent, once or twice, leaves the same bytes behind.
  if (!layout_.Ascending()) layout_.Write(shadowFrames_, highWater_, shadow_);
  shadowFrames_ = std::max(shadowFrames_, highWater_);
  crcBytes_ += ask.length;
  return ask;
}

CCheckpointPolicy::CrcAsk CCheckpointPolicy::Expected(uint32_t frame) {
  frame = std::max(frame, shadowFrames_);
  // The device holds every frame before the last match, so only what the frames since then
  // wrote can differ; all checkpoints together then sum each byte of the image about once.
  CStreamLayout::Span span = layout_.Written(matched_, frame);
  if (span.lo == span.hi) {
    // Those frames write nothing the range holds: one byte the device holds already still
    // brings host and device in step.
    const uint32_t held = layout_.PrefixEnd(matched_) - layout_.Range().start;
    span.lo = held > 0 ? held - 1 : 0;
    span.hi = span.lo + 1;
  }
  // Whole words, as the range itself starts on one: a device that sums words needs no more.
  span.lo &= ~3u;
  span.hi = std::min((span.hi + 3) & ~3u, layout_.Range().length);
  const uint32_t start = layout_.Range().start + span.lo;
  const uint32_t length = span.hi - span.lo;
  if (layout_.Ascending()) return {start, length, layout_.PrefixSpanCrc(frame, span.lo, span.hi)};
  if (frame != aheadFrames_) {
    ahead_ = shadow_;
    layout_.Write(shadowFrames_, frame, ahead_);
    aheadFrames_ = frame;
  }
  return {start, length, ComputeCrc16(ahead_.data() + span.lo, length)};
}

CCheckpointPolicy::Decision CCheckpointPolicy::Answer(uint16_t deviceCrc, bool inFlight) {
  if (searching_) {
    // The device holds the first half: the missing frame is in the second.
    if (deviceCrc == expected_)
      searchLo_ = matched_ = searchMid_;
    else
      searchHi_ = searchMid_;
    return Search();
  }
  if (deviceCrc == expected_) {
    // The device holds every frame sent so far, also those a stopped stream had not reached.
    matched_ = highWater_;
    windowJumps_ = 0;
    from_ = highWater_;
    const Next next = stoppedAt_ == highWater_ ? Next::Continue : Next::SeekTo;
    return {next, highWater_, NextPause(highWater_), AfterResend()};
  }
  if (layout_.Ascending() && !inFlight) {
    searchLo_ = matched_;
    searchHi_ = highWater_;
    return Search();
  }
  // While a window is sent again, the range cannot match before the stream is back at the
  // high-water mark: a frame left unanswered there is simply sent again.
  const bool repairing = stoppedAt_ < highWater_ && stoppedAt_ > matched_;
  const uint32_t to = repairing ? stoppedAt_ - 1 : matched_;
  ++windowJumps_;
  if (windowJumps_ > kJumpsPerWindow || framesResent_ + (highWater_ - to) > ResendBudget())
    return {Next::GiveUp, matched_, 0, false};
  ++jumpsBack_;
  from_ = to;
  // The repair is checked as soon as the window is sent again, and only then: a resend on the
  // way says nothing the check at the high-water mark would not.
  return {Next::SeekTo, to, highWater_, false};
}

CCheckpointPolicy::Decision CCheckpointPolicy::Search() {
  while (searchHi_ - searchLo_ > 1) {
    searchMid_ = searchLo_ + (searchHi_ - searchLo_) / 2;
    CStreamLayout::Span span = layout_.Written(searchLo_, searchMid_);
    if (span.lo == span.hi) {
      searchLo_ = matched_ = searchMid_;  // frames that write nothing the range holds
      continue;
    }
    span.lo &= ~3u;
    span.hi = std::min((span.hi + 3) & ~3u, layout_.Range().length);
    // The device holds every frame sent, the missing one aside: what the frames up to the
    // high-water mark leave there.
    expected_ = layout_.PrefixSpanCrc(highWater_, span.lo, span.hi);
    searching_ = true;
    ++checkpoints_;
    crcBytes_ += span.hi - span.lo;
    return {
        Next::Ask, 0, 0, false, {layout_.Range().start + span.lo, span.hi - span.lo, expected_}};
  }
  searching_ = false;
  const uint32_t frame = searchLo_;
  // A frame found again right after it was sent again does not take what is written: flash
  // that keeps other bits, or a device that places it elsewhere.
  foundAgain_ = frame == lastFound_ ? foundAgain_ + 1 : 0;
  lastFound_ = frame;
  if (foundAgain_ >= kJumpsPerWindow || framesResent_ + 1 > ResendBudget())
    return {Next::GiveUp, matched_, 0, false};
  ++jumpsBack_;
  matched_ = from_ = frame;
  // That frame alone, then the check of everything since it.
  return {Next::SeekTo, frame, frame + 1, false};
}

}  // namespace velmar
