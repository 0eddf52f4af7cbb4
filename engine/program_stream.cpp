#include "engine/program_stream.h"

#include <algorithm>

namespace velmar {
namespace {

// A 04 record of 0: no base in force.
constexpr std::array<uint8_t, 7> kClearBase = {0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA};
constexpr uint64_t kRangeEnd =
    std::min<uint64_t>(uint64_t{kImageWindowBase} + kImageWindowSize, kImageLimit);

}  // namespace

void CProgramStream::Restart() {
  reader_.Rewind();
  frame_ = 0;
  openWithBase_ = false;
  base_ = kClearBase;
  address_ = CHexAddressBase();
  slowestAnswerMs_ = 0;
}

bool CProgramStream::Seek(uint32_t frame) {
  if (uint64_t{frame} * kRecordsPerFrame >= reader_.Total()) return false;
  reader_.Seek(frame * kRecordsPerFrame);
  frame_ = frame;
  openWithBase_ = true;
  return true;
}

void CProgramStream::Release() {
  paused_ = false;
  hold_ = Hold::None;
  baseOnly_ = false;
}

uint16_t CProgramStream::BuildNext(uint8_t* dest) {
  Release();
  bool setsBase = false;
  bool outside = false;
  // Follows the records as the device takes them: a record that is not data sets the base in
  // force, or clears it; a data record lands where that base puts it.
  auto follow = [&](const uint8_t* rec, uint16_t n) {
    if (n < 4) return;
    if (rec[3] != 0x00) {
      setsBase = true;
      if ((rec[3] == 0x02 || rec[3] == 0x04) && n >= 7)
        std::copy(rec, rec + 7, base_.begin());
      else
        base_ = kClearBase;
      if (n >= 6)
        address_.Apply(rec);
      else
        address_ = CHexAddressBase();
      return;
    }
    const uint64_t at = address_.Of((uint32_t{rec[1]} << 8) | rec[2]) | 0x80000000u;
    if (rec[0] > 0 && (at < kImageWindowBase || at + rec[0] > kRangeEnd)) outside = true;
  };
  if (openWithBase_) {
    // A sought frame's base goes first, alone: with it in front the frame could hold twelve
    // records, one more than the protocol allows.
    openWithBase_ = false;
    reader_.BaseRecordAt(reader_.RowIndex(), base_.data());
    std::copy(base_.begin(), base_.end(), dest);
    address_ = CHexAddressBase();
    address_.Apply(base_.data());
    baseOnly_ = true;
    mayFly_ = false;
    hold_ = quiet_.baseMs ? Hold::Base : Hold::None;
    return static_cast<uint16_t>(base_.size());
  }
  uint16_t position = 0;
  uint16_t n = reader_.ReadRecord(dest);
  if (n == 0) return 0;
  ++frame_;
  follow(dest, n);
  position = n;
  // Always eleven reads a frame; reads past the end add nothing.
  for (int i = 1; i < kRecordsPerFrame; ++i) {
    n = reader_.ReadRecord(dest + position);
    follow(dest + position, n);
    position = static_cast<uint16_t>(position + n);
  }
  mayFly_ = !setsBase && !outside;
  if (outside && quiet_.outsideMs)
    hold_ = Hold::Outside;
  else if (setsBase && quiet_.baseMs)
    hold_ = Hold::Base;
  return position;
}

uint16_t CProgramStream::BuildAhead(uint8_t* dest) {
  // Nothing passes a frame that sets a base: it is the last built, and must be answered first.
  if (!mayFly_ || paused_ || openWithBase_ || pauseAfterResend_ || frame_ >= pauseAtFrame_)
    return 0;
  const CImageReader::Mark mark = reader_.Where();
  const uint32_t frame = frame_;
  const std::array<uint8_t, 7> base = base_;
  const CHexAddressBase address = address_;
  const Hold hold = hold_;
  const uint16_t n = BuildNext(dest);
  if (n > 0 && mayFly_) return n;
  reader_.Return(mark);
  frame_ = frame;
  base_ = base;
  address_ = address;
  hold_ = hold;
  baseOnly_ = false;
  mayFly_ = true;
  return 0;
}

void CProgramStream::OnAnswerAhead(bool resent, uint64_t elapsedMs) {
  if (!resent) slowestAnswerMs_ = std::max(slowestAnswerMs_, elapsedMs);
}

void CProgramStream::PauseAt(uint32_t atFrame, bool afterResend) {
  pauseAtFrame_ = atFrame;
  pauseAfterResend_ = afterResend;
}

CProgramStream::Answer CProgramStream::OnAnswer(bool resent, uint64_t elapsedMs) {
  if (paused_) return Answer::Ignore;
  if (!resent) slowestAnswerMs_ = std::max(slowestAnswerMs_, elapsedMs);
  // A sought frame's base record is answered: the frame itself follows.
  if (!baseOnly_ && (frame_ >= pauseAtFrame_ || (pauseAfterResend_ && resent))) {
    paused_ = true;
    return Answer::Pause;
  }
  return Answer::Next;
}

void CProgramStream::NoteSend(uint64_t nowMs) {
  ++sendsSinceQuiet_;
  lastSendMs_ = nowMs;
}

void CProgramStream::NoteReply(uint64_t nowMs) {
  ++repliesSinceQuiet_;
  lastReplyMs_ = nowMs;
}

uint64_t CProgramStream::QuietAtMs() const {
  const uint16_t floorMs = (hold_ == Hold::Outside ? quiet_.outsideMs : quiet_.baseMs).value_or(0);
  const uint64_t waitMs = std::max<uint64_t>(floorMs, 2 * slowestAnswerMs_);
  return std::max(lastSendMs_, lastReplyMs_) + waitMs;
}

bool CProgramStream::LineQuiet(uint64_t nowMs) {
  if (hold_ == Hold::None) return true;
  // Every send had its one answer and nothing more came: no late copy is on its way. A frame
  // outside the range waits all the same, for a copy the network made.
  if (hold_ == Hold::Base && sendsSinceQuiet_ == repliesSinceQuiet_) return true;
  if (nowMs < QuietAtMs()) return false;
  // Whatever was sent before has been answered by now, or never will be.
  sendsSinceQuiet_ = repliesSinceQuiet_ = 0;
  return true;
}

}  // namespace velmar
