#pragma once
// Checkpoints of a stream: the device's answers carry no sequence number, so a duplicated or
// late program answer can run the stream one frame ahead and a frame lost after it is never
// resent. Every few frames, after a resend and when a frame stays unanswered, the device is
// asked for its CRC of the part of the image range the frames since the last match wrote, and
// compared with what it should hold there by then. On a difference a release that goes up frame
// by frame is searched: the span since the last match is halved by CRC requests until the first
// frame the device lacks is found, and that frame alone goes out again; any other release goes
// back to the last checkpoint that matched.
#include <cstdint>
#include <vector>

#include "upgrade/stream_layout.h"

namespace velmar {

class CCheckpointPolicy {
 public:
  // One window that keeps differing after this many jumps back is not a lost frame: a device
  // that placed a frame wrong, or flash that does not take a rewrite, never matches again.
  static constexpr uint32_t kJumpsPerWindow = 3;

  struct CrcAsk {
    uint32_t start;
    uint32_t length;
    uint16_t crc;  // what the device should answer
  };
  enum class Next : uint8_t {
    Continue,  // stream on from where the stream stopped
    SeekTo,    // stream on from `frame`
    Ask,       // ask `ask` while the stream stays stopped: the search for a missing frame
    GiveUp,    // past the bounds: the failure is reported as without checkpoints
  };
  struct Decision {
    Next next;
    uint32_t frame;    // for SeekTo
    uint32_t pauseAt;  // the stream's next checkpoint
    bool afterResend;  // whether a resent frame's answer stops the stream too
    CrcAsk ask{};      // for Ask
  };

  // every: frames between checkpoints, at least 1.
  CCheckpointPolicy(const CStreamLayout& layout, uint32_t every);

  // The stream starts at `frame`, the device holding the frames before it. Returns the frame
  // before which the stream pauses first.
  uint32_t Start(uint32_t frame);
  // The stream stopped before frame `next` (paused, unanswered or at its end): what to ask.
  CrcAsk Stop(uint32_t next);
  // The device's answer to the last Stop's request. With inFlight, the frames since the last
  // match went out several unanswered at a time: a device that could not take them lacks many,
  // so a difference sends the span again whole rather than searching it frame by frame.
  Decision Answer(uint16_t deviceCrc, bool inFlight = false);

  // Where the stream pauses next when the check at a stop before `frame` matches.
  uint32_t PauseAfterMatch(uint32_t frame) const {
    return NextPause(frame > highWater_ ? frame : highWater_);
  }
  // Whether a resent frame's answer stops the stream for a check: where a difference can be
  // searched, the next checkpoint finds what a resend hid for a few small CRC requests.
  bool AfterResend() const { return !layout_.Ascending(); }
  bool Searching() const { return searching_; }
  // One past the highest frame sent: frames below it went out before.
  uint32_t HighWater() const { return highWater_; }
  // Every frame's span matched: the device holds the range (up to a CRC's coincidence).
  bool Confirmed() const { return matched_ >= layout_.Frames(); }
  uint32_t Checkpoints() const { return checkpoints_; }
  uint32_t JumpsBack() const { return jumpsBack_; }
  uint32_t FramesResent() const { return framesResent_; }
  // Bytes of flash the checkpoints asked the device to sum, in all.
  uint64_t CrcBytes() const { return crcBytes_; }
  // Frames that may be sent again in all: the image once more. Past that a new attempt costs
  // no more than carrying on.
  uint32_t ResendBudget() const { return layout_.Frames(); }

 private:
  uint32_t NextPause(uint32_t frame) const { return (frame / every_ + 1) * every_; }
  // What to ask and what the device should answer at a stop before `frame` (not below the
  // high-water mark).
  CrcAsk Expected(uint32_t frame);
  // The next request of the search in [searchLo_, searchHi_), or the frame it found.
  Decision Search();

  const CStreamLayout& layout_;
  const uint32_t every_;
  // The range as the frames sent so far leave it; kept only for a release that does not go up
  // frame by frame, since the layout has the CRCs of one that does.
  std::vector<uint8_t> shadow_;
  uint32_t shadowFrames_ = 0;   // frames [0, shadowFrames_) are in the shadow
  std::vector<uint8_t> ahead_;  // the shadow with the frames up to a coming stop
  uint32_t aheadFrames_ = UINT32_MAX;
  uint32_t matched_ = 0;    // the device is known to hold every frame before it
  uint32_t highWater_ = 0;  // one past the highest frame sent
  uint32_t from_ = 0;       // where the stream went on from at the last decision
  uint32_t stoppedAt_ = 0;
  uint16_t expected_ = 0;
  uint32_t windowJumps_ = 0;
  // The search: the device holds frames before searchLo_ and lacks one before searchHi_.
  bool searching_ = false;
  uint32_t searchLo_ = 0;
  uint32_t searchHi_ = 0;
  uint32_t searchMid_ = 0;
  uint32_t lastFound_ = UINT32_MAX;  // the frame the last search found, and how often in a row
  uint32_t foundAgain_ = 0;
  uint32_t checkpoints_ = 0;
  uint32_t jumpsBack_ = 0;
  uint32_t framesResent_ = 0;
  uint64_t crcBytes_ = 0;
};

}  // namespace velmar
