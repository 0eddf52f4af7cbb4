#include "engine/loader_engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // timeBeginPeriod, by way of mmsystem.h
#endif

namespace velmar {
namespace {

// The link's wait while the engine awaits nothing, with the resend timer on.
constexpr uint32_t kOwnerWaitMs = 1;
// Past a few resends, a span that sent more than every other frame again without the pause has a
// device that misses frames sent so soon: the pause comes back at once. Fewer are the network's
// share, which the owner weighs against the pace the pause kept.
constexpr uint32_t kFreeResends = 4;

// A CRC request's body after its code: start, length and CRC, little-endian.
void PutCrcRequest(uint8_t* body, const velmar::ImageRange& range) {
  for (int i = 0; i < 4; ++i) {
    body[i] = static_cast<uint8_t>(range.start >> (8 * i));
    body[4 + i] = static_cast<uint8_t>(range.length >> (8 * i));
  }
  body[8] = static_cast<uint8_t>(range.crc);
  body[9] = static_cast<uint8_t>(range.crc >> 8);
}

}  // namespace

CLoaderEngine::CLoaderEngine(RecordTable table, IClock& clock, ITransport& transport)
    : stream_(table), clock_(clock), transport_(transport) {}

CLoaderEngine::~CLoaderEngine() {
  StopWorker();
}

void CLoaderEngine::StartWorker(ILoaderSink* sink) {
  SetSink(sink);
  if (host_ != nullptr) {
    if (!hosted_) host_->Attach(*this);
    hosted_ = true;
    return;
  }
  if (worker_.joinable()) return;
  stopRequest_ = false;
#ifdef _WIN32
  timeBeginPeriod(1);  // the worker's 1 ms sleep would otherwise last a whole scheduler tick
#endif
  worker_ = std::thread([this] { WorkerLoop(); });
}

void CLoaderEngine::StopWorker() {
  if (hosted_) {
    // As a worker of its own ends: no pass after this, then the staged start goes out.
    host_->Detach(*this);
    hosted_ = false;
    SendUnsentRunApp();
    clock_.SleepMs(stopWaitMs_);
    return;
  }
  if (!worker_.joinable()) return;
  stopRequest_ = true;
  clock_.SleepMs(stopWaitMs_);
  // A pass is bounded by the receive time-out and one frame build, so a worker that has not
  // exited yet is about to: join it rather than kill it with the engine lock possibly held.
  worker_.join();
#ifdef _WIN32
  timeEndPeriod(1);
#endif
}

void CLoaderEngine::SetSink(ILoaderSink* sink) {
  std::scoped_lock guard(lock_);
  sink_ = sink;
}

void CLoaderEngine::WorkerLoop() {
  while (!stopRequest_) {
    ServiceReceive();
    ServiceTransmit();
    clock_.PauseBetweenPasses();
  }
  SendUnsentRunApp();
}

// The workflow stages CMD_RUN_APP and stops the worker straight away; a worker that was
// asked to stop before its transmit step came round must still start the application.
// Its single try is still left exactly when it has not been sent.
void CLoaderEngine::SendUnsentRunApp() {
  std::scoped_lock guard(lock_);
  if (currentCommand_ == CMD_RUN_APP && triesLeft_ > 0 && encoder_.transmitLength > 0)
    SendFirstTry();
}

void CLoaderEngine::SendFirstTry() {
  SendLocked(sent_);  // a frame whose tries were restarted went out before
  transmitState_ = TransmitState::Awaiting;
  --triesLeft_;
  firstSentMs_ = clock_.NowMs();
  nextSendMs_ = firstSentMs_ + ScheduleLocked().FirstWaitMs();
}

IResendSchedule& CLoaderEngine::ScheduleLocked() {
  if (timer_ && currentCommand_ == CMD_PROGRAM) return *timer_;
  if (earlyCopies_.Armed()) return earlyCopies_;
  return fixed_;
}

void CLoaderEngine::GiveUpLocked() {
  if (currentCommand_ == CMD_PROGRAM) {
    LoseKeptUpLocked();
    span_.givenUp = true;
    window_ = 1;
    // Frames sent after it are as unanswered: the owner's check finds what the device took.
    ahead_.clear();
  }
  triesLeft_ = 0;
  noReply_ = 1;
  transmitState_ = TransmitState::Idle;
}

void CLoaderEngine::UseResendTimer(std::optional<ResendTiming> timing) {
  std::scoped_lock guard(lock_);
  timer_.reset();
  unpaced_ = false;  // earned again under the new timing, if at all
  window_ = 1;
  if (timing) timer_.emplace(*timing);
}

std::optional<CResendTimer::Estimate> CLoaderEngine::ResendEstimate() {
  std::scoped_lock guard(lock_);
  if (!timer_) return std::nullopt;
  return timer_->Figures();
}

bool CLoaderEngine::BuildCommand(uint8_t code, uint16_t tries, uint16_t delayMs) {
  return BuildCommand(code, Tries{tries, delayMs});
}

bool CLoaderEngine::BuildCommand(uint8_t code, Tries tries) {
  std::scoped_lock guard(lock_);
  if (code == CMD_PROGRAM) {
    // Every frame of the stream gets these tries; an early wait is a CRC request's alone.
    streamTries_ = {tries.count, tries.delayMs};
    stream_.Restart();
  }
  return BuildLocked(code, tries);
}

void CLoaderEngine::SetStreamPause(uint32_t atFrame, bool afterResend) {
  std::scoped_lock guard(lock_);
  stream_.PauseAt(atFrame, afterResend);
}

void CLoaderEngine::SetQuietTimes(QuietTimes times) {
  std::scoped_lock guard(lock_);
  stream_.SetQuietTimes(times);
}

// Both take up a stream that stopped; its next frame is a first send, whatever came before.
bool CLoaderEngine::ContinueStream() {
  std::scoped_lock guard(lock_);
  transmitState_ = TransmitState::Idle;
  return BuildNextFrameLocked();
}

bool CLoaderEngine::SeekStream(uint32_t frame, Tries tries) {
  std::scoped_lock guard(lock_);
  if (!stream_.Seek(frame)) return false;
  streamTries_ = {tries.count, tries.delayMs};
  transmitState_ = TransmitState::Idle;
  return BuildNextFrameLocked();
}

uint32_t CLoaderEngine::StreamFrame() {
  std::scoped_lock guard(lock_);
  return stream_.Frame();
}

bool CLoaderEngine::BuildCrcRequest(uint32_t start, uint32_t length, uint16_t crc, Tries tries) {
  std::scoped_lock guard(lock_);
  crcRequest_ = velmar::ImageRange{start, length, crc};
  return BuildLocked(CMD_READ_CRC, tries);
}

void CLoaderEngine::SendCrcAside(uint32_t start, uint32_t length, uint16_t crc) {
  std::scoped_lock guard(lock_);
  asideEncoder_.staging[0] = CMD_READ_CRC;
  PutCrcRequest(&asideEncoder_.staging[1], {start, length, crc});
  asideEncoder_.EncodeFrame(11);
  SendBesideLocked(asideEncoder_);
}

void CLoaderEngine::SendVersionAside() {
  std::scoped_lock guard(lock_);
  asideEncoder_.staging[0] = CMD_GET_VERSION;
  asideEncoder_.EncodeFrame(1);
  SendBesideLocked(asideEncoder_);
}

void CLoaderEngine::SendBesideLocked(const CFrameEncoder& frame) {
  if (transport_.Send(frame.transmit.data(), frame.transmitLength) != SendError::None)
    ++counters_.sendFailures;
  ++counters_.sends;
  counters_.bytesSent += frame.transmitLength;
}

bool CLoaderEngine::SendCopyNow() {
  std::scoped_lock guard(lock_);
  if (!sent_ || transmitState_ != TransmitState::Awaiting || encoder_.transmitLength == 0)
    return false;
  SendLocked(true);
  return true;
}

bool CLoaderEngine::RestartFrameTries() {
  std::scoped_lock guard(lock_);
  if (currentCommand_ != CMD_PROGRAM || encoder_.transmitLength == 0 || !sent_) return false;
  triesLeft_ = ScheduleLocked().TriesFor(streamTries_.count);
  totalTries_ = triesLeft_;
  noReply_ = 0;
  transmitState_ = TransmitState::Idle;
  return true;
}

bool CLoaderEngine::KeepAwaiting() {
  std::scoped_lock guard(lock_);
  if (currentCommand_ != CMD_READ_CRC || !sent_ || answers_ != 1 ||
      transmitState_ != TransmitState::Idle)
    return false;
  answers_ = 0;
  triesLeft_ = settledTriesLeft_;
  transmitState_ = TransmitState::Awaiting;
  return true;
}

void CLoaderEngine::SetUnpaced(bool on) {
  std::scoped_lock guard(lock_);
  unpaced_ = on;
}

bool CLoaderEngine::Unpaced() {
  std::scoped_lock guard(lock_);
  return unpaced_;
}

bool CLoaderEngine::TakeKeptUp() {
  std::scoped_lock guard(lock_);
  const bool kept = keptUp_ && keptUpAnswers_ > 0;
  keptUp_ = true;
  keptUpAnswers_ = 0;
  return kept;
}

void CLoaderEngine::LoseKeptUpLocked() {
  keptUp_ = false;
  if (unpaced_) span_.unpacedLost = true;
  unpaced_ = false;
}

void CLoaderEngine::SetWindow(uint8_t frames) {
  std::scoped_lock guard(lock_);
  window_ = std::clamp<uint8_t>(frames, 1, kMaxWindow);
}

uint8_t CLoaderEngine::Window() {
  std::scoped_lock guard(lock_);
  return window_;
}

CLoaderEngine::Span CLoaderEngine::TakeSpan() {
  std::scoped_lock guard(lock_);
  const Span span = span_;
  span_ = Span{};
  span_.widest = static_cast<uint8_t>(std::min<size_t>(ahead_.size() + 1, kMaxWindow));
  return span;
}

void CLoaderEngine::FillWindowLocked() {
  // Only behind a frame sent once and awaited, under the command line's timed resends.
  if (window_ <= 1 || !timer_ || currentCommand_ != CMD_PROGRAM ||
      transmitState_ != TransmitState::Awaiting || sends_ != 1)
    return;
  while (ahead_.size() + 1 < window_) {
    const uint16_t payload = stream_.BuildAhead(&aheadEncoder_.staging[1]);
    if (payload == 0) return;
    aheadEncoder_.staging[0] = CMD_PROGRAM;
    aheadEncoder_.EncodeFrame(static_cast<uint16_t>(1 + payload));
    const auto frame = aheadEncoder_.Frame();
    const uint64_t now = clock_.NowMs();
    SendBesideLocked(aheadEncoder_);
    stream_.NoteSend(now);
    ++counters_.programFrames;
    ahead_.push_back({std::vector<uint8_t>(frame.begin(), frame.end()), now});
    span_.widest = std::max(span_.widest, static_cast<uint8_t>(ahead_.size() + 1));
  }
}

void CLoaderEngine::AwaitNextInFlightLocked() {
  const InFlight next = std::move(ahead_.front());
  ahead_.pop_front();
  std::copy(next.frame.begin(), next.frame.end(), encoder_.transmit.begin());
  encoder_.transmitLength = static_cast<uint16_t>(next.frame.size());
  sent_ = true;
  sends_ = 1;
  sendsOf_[CMD_PROGRAM] = 1;
  answers_ = 0;
  noReply_ = 0;
  IResendSchedule& schedule = ScheduleLocked();
  totalTries_ = schedule.TriesFor(streamTries_.count);
  triesLeft_ = static_cast<uint16_t>(totalTries_ - 1);
  firstSentMs_ = next.sentMs;
  nextSendMs_ = next.sentMs + schedule.FirstWaitMs();
  transmitState_ = TransmitState::Awaiting;
}

void CLoaderEngine::NoteAnswerLocked(bool resent, uint64_t ms) {
  ++span_.answered;
  // An answer after a resend may be either send's: it says nothing of the device's time.
  if (resent) return;
  if (timer_) timer_->OnAnswer(static_cast<double>(ms));
  if (ms <= kKeepsUpMs) {
    ++keptUpAnswers_;
    return;
  }
  keptUp_ = false;
  // One frame at a time, the pause is worth keeping for a device that answers later than it;
  // with frames in flight the answers' time is the way there and back.
  if (window_ <= 1 && unpaced_) {
    span_.unpacedLost = true;
    unpaced_ = false;
  }
}

void CLoaderEngine::NoteResendLocked() {
  window_ = 1;
  if (sends_ == 1) ++span_.resent;
  if (span_.resent > kFreeResends && (span_.resent - kFreeResends) * 2 > span_.answered)
    LoseKeptUpLocked();
}

bool CLoaderEngine::MaySkipPause() {
  std::scoped_lock guard(lock_);
  // Only the command line's checked stream: timed resends on, and checkpoints to see a frame
  // the device could not take so soon.
  return (unpaced_ || (window_ > 1 && keptUp_)) && timer_ && stream_.Checkpointed() &&
         currentCommand_ == CMD_PROGRAM && transmitState_ == TransmitState::Awaiting &&
         sends_ == 1 && clock_.NowMs() <= nextSendMs_;
}

uint16_t CLoaderEngine::SendsOf(uint8_t code) {
  std::scoped_lock guard(lock_);
  return code <= CMD_RUN_APP ? sendsOf_[code] : 0;
}

bool CLoaderEngine::BuildLocked(uint8_t code, Tries tries) {
  encoder_.transmitLength = 0;
  currentCommand_ = code;
  sent_ = false;
  sends_ = 0;
  if (code <= CMD_RUN_APP) sendsOf_[code] = 0;
  answers_ = 0;
  stream_.Release();
  ahead_.clear();
  earlyCopies_.Disarm();
  sendCause_.reset();
  // A new command supersedes the old one: its missing reply is no longer news.
  noReply_ = 0;
  const std::optional<velmar::ImageRange> asked = std::exchange(crcRequest_, std::nullopt);
  if (code < CMD_GET_VERSION || code > CMD_RUN_APP) return false;
  encoder_.staging[0] = code;
  uint16_t bodyLength = 1;
  switch (code) {
    case CMD_RUN_APP:
      tries = kStartApplicationSent;
      break;
    case CMD_PROGRAM: {
      const uint16_t payload = stream_.BuildNext(&encoder_.staging[1]);
      if (payload == 0) return false;
      bodyLength = static_cast<uint16_t>(1 + payload);
      break;
    }
    case CMD_READ_CRC: {
      velmar::ImageRange range;
      if (asked)
        range = *asked;
      else
        RangeLocked(range.start, range.length, range.crc);
      PutCrcRequest(&encoder_.staging[1], range);
      bodyLength = 11;
      earlyCopies_.Arm(tries.earlyMs, tries.delayMs, tries.count);
      break;
    }
    default:
      break;
  }
  fixed_.Arm(tries.delayMs);
  triesLeft_ = ScheduleLocked().TriesFor(tries.count);
  totalTries_ = triesLeft_;
  encoder_.EncodeFrame(bodyLength);
  return true;
}

void CLoaderEngine::SendLocked(bool resend) {
  if (encoder_.transmitLength == 0) return;  // an empty datagram tells the device nothing
  const SendError error = transport_.Send(encoder_.transmit.data(), encoder_.transmitLength);
  sent_ = true;
  ++sends_;
  if (currentCommand_ <= CMD_RUN_APP) ++sendsOf_[currentCommand_];
  // Only a program answer can stand in for a frame's: the quiet line counts frames alone.
  if (currentCommand_ == CMD_PROGRAM) stream_.NoteSend(clock_.NowMs());
  if (error != SendError::None) ++counters_.sendFailures;
  if (!sendCause_) {
    sendCause_ = error;
  } else if (*sendCause_ != error) {
    sendCause_ = SendError::Other;
  }
  ++counters_.sends;
  counters_.bytesSent += encoder_.transmitLength;
  if (resend) ++counters_.resends;
  if (!resend && currentCommand_ == CMD_PROGRAM) ++counters_.programFrames;
}

void CLoaderEngine::ServiceTransmit() {
  std::scoped_lock guard(lock_);
  // No frame staged (a refused code, or no record left): there is nothing to try again.
  if (encoder_.transmitLength == 0) triesLeft_ = 0;
  if (transmitState_ == TransmitState::Idle) {
    if (triesLeft_ > 0 && (sent_ || stream_.LineQuiet(clock_.NowMs()))) {
      SendFirstTry();
      FillWindowLocked();
    }
    return;
  }
  if (triesLeft_ == 0) {
    GiveUpLocked();
    return;
  }
  const uint64_t now = clock_.NowMs();
  if (now <= nextSendMs_) {
    FillWindowLocked();
    return;
  }
  // With frames in flight the answers, counted, cannot tell which one was lost: the owner's
  // check can.
  if (currentCommand_ == CMD_PROGRAM && !ahead_.empty()) {
    GiveUpLocked();
    return;
  }
  IResendSchedule& schedule = ScheduleLocked();
  const std::optional<uint64_t> due = schedule.ResendDue(now, firstSentMs_);
  if (!due) {
    GiveUpLocked();
    return;
  }
  nextSendMs_ = *due;
  if (currentCommand_ == CMD_PROGRAM) NoteResendLocked();
  if (!schedule.EndsByTime())
    --triesLeft_;
  else if (triesLeft_ > 1)
    --triesLeft_;
  SendLocked(true);
}

uint32_t CLoaderEngine::ReceiveWaitMs() {
  std::scoped_lock guard(lock_);
  // The window's flow: nothing is decided between its commands but what the answer starts.
  const uint32_t fullMs = transport_.ReceiveTimeoutMs();
  if (!timer_ && !stream_.Checkpointed()) return fullMs;
  if (transmitState_ != TransmitState::Awaiting) {
    // The owner has built what comes next (a checkpoint, the stream going on): it goes out in
    // this pass's transmit, after a look at what came; a frame waiting for a quiet line, when
    // that has come.
    if (triesLeft_ > 0 && encoder_.transmitLength > 0) {
      if (sent_ || !stream_.Holds()) return 0;
      const uint64_t now = clock_.NowMs();
      const uint64_t at = stream_.QuietAtMs();
      return static_cast<uint32_t>(std::min<uint64_t>(at > now ? at - now : 0, fullMs));
    }
    // Nothing awaited: the owner is deciding what comes next and builds it within a
    // millisecond or two; a full wait would hold that back each time.
    return kOwnerWaitMs;
  }
  // A resend is due once the tick has passed nextSendMs_.
  const uint64_t now = clock_.NowMs();
  const uint64_t left = nextSendMs_ + 1 > now ? nextSendMs_ + 1 - now : 0;
  return static_cast<uint32_t>(std::min<uint64_t>(left, fullMs));
}

void CLoaderEngine::ServiceReceive() {
  uint8_t buffer[kReceiveSize];
  const uint32_t waitMs = ReceiveWaitMs();
  // Without the engine lock.
  uint16_t n = waitMs >= transport_.ReceiveTimeoutMs()
                   ? transport_.Receive(buffer, kReceiveMax)
                   : transport_.ReceiveWithin(buffer, kReceiveMax, waitMs);
  {
    std::scoped_lock guard(lock_);
    TakeDatagramLocked(buffer, n);
  }
  // With frames in flight, whatever else has come is taken in the same pass: the pass's pause
  // then paces the wake-ups, not the frames.
  for (uint8_t more = 0; n > 0 && more < kMaxWindow; ++more) {
    {
      std::scoped_lock guard(lock_);
      if (window_ <= 1 || currentCommand_ != CMD_PROGRAM ||
          transmitState_ != TransmitState::Awaiting)
        return;
    }
    n = transport_.ReceiveWithin(buffer, kReceiveMax, 0);
    if (n == 0) return;
    std::scoped_lock guard(lock_);
    TakeDatagramLocked(buffer, n);
  }
}

void CLoaderEngine::TakeDatagramLocked(const uint8_t* buffer, uint16_t n) {
  decoder_.DecodeBytes(buffer, n);
  if (const auto body = decoder_.TakeFrame()) {
    const uint8_t code = (*body)[0];
    if (code == CMD_PROGRAM) stream_.NoteReply(clock_.NowMs());
    if (code != currentCommand_) {
      // A late answer to an earlier command, or an error answer: the current command is still
      // unanswered, so its tries go on. Only the workflow's own replies are handed over.
      if (code == CMD_GET_VERSION || code == CMD_ERASE || code == CMD_READ_CRC) PostReply();
      return;
    }
    // A command built on the owner's thread goes out on the next transmit, and this receive may
    // come first: an answer then is a late copy of one to an earlier command with the same
    // code. Taken, it would let a frame count as answered that never went out. (With nothing
    // staged, as after the stream's last frame, a reply is handled as ever.)
    if (!sent_ && encoder_.transmitLength > 0) return;
    const bool resent = sends_ > 1;
    // The device never answers a start, so a frame carrying its code is a late copy of an
    // earlier answer; it must not cancel the start before it has gone out.
    if (currentCommand_ != CMD_RUN_APP) {
      if (answers_++ == 0) settledTriesLeft_ = triesLeft_;
      transmitState_ = TransmitState::Idle;
      triesLeft_ = 0;
    }
    // The answer to the current command settles it, even after its tries had run out.
    noReply_ = 0;
    DispatchReply(resent);
  } else if (noReply_ != 0) {
    const uint8_t code = currentCommand_;
    noReply_ = 0;
    if (code >= CMD_GET_VERSION && code <= CMD_READ_CRC && sink_ != nullptr)
      sink_->PostNoReply(code);
  }
}

void CLoaderEngine::PostReply() {
  if (sink_ == nullptr) return;
  const auto body = decoder_.Body();
  sink_->PostReply(decoder_.receive[0], std::vector<uint8_t>(body.begin() + 1, body.end()));
}

// Runs only for a frame that carries the current command's code.
void CLoaderEngine::DispatchReply(bool resent) {
  switch (decoder_.receive[0]) {
    case CMD_READ_CRC:
    case CMD_GET_VERSION:
    case CMD_ERASE:
      PostReply();
      break;
    case CMD_PROGRAM: {
      const uint64_t ms = clock_.NowMs() - firstSentMs_;
      if (!ahead_.empty()) {
        // Counted, the answer is the oldest frame's; the next one sent is awaited now.
        stream_.OnAnswerAhead(resent, ms);
        NoteAnswerLocked(resent, ms);
        AwaitNextInFlightLocked();
        FillWindowLocked();
        break;
      }
      const CProgramStream::Answer next = stream_.OnAnswer(resent, ms);
      // A paused stream waits for its owner; a second answer must not move it on.
      if (next == CProgramStream::Answer::Ignore) break;
      NoteAnswerLocked(resent, ms);
      if (next == CProgramStream::Answer::Pause) {
        if (sink_ != nullptr) sink_->PostStreamPaused(stream_.Frame());
        break;
      }
      // The next frame of the stream goes out in this same pass, with the first frame's
      // tries and delay; no record left means the whole image was taken.
      if (!BuildNextFrameLocked()) PostReply();
      break;
    }
    default:
      break;
  }
}

void CLoaderEngine::GetProgress(uint32_t& position, uint32_t& maximum) {
  std::scoped_lock guard(lock_);
  switch (currentCommand_) {
    case CMD_GET_VERSION:
    case CMD_ERASE:
    case CMD_READ_CRC:
    case CMD_RUN_APP:
      position = static_cast<uint32_t>(totalTries_ - triesLeft_);
      maximum = totalTries_;
      break;
    case CMD_PROGRAM:
      position = stream_.Reader().RecordsRead();
      maximum = stream_.Reader().Total();
      break;
    default:
      break;
  }
}

SendError CLoaderEngine::UnreachableCause(uint8_t code) {
  std::scoped_lock guard(lock_);
  if (code != currentCommand_ || !sendCause_) return SendError::None;
  switch (*sendCause_) {
    case SendError::NetworkUnreachable:
    case SendError::HostUnreachable:
    case SendError::NotPermitted:
      return *sendCause_;
    default:
      return SendError::None;
  }
}

bool CLoaderEngine::LoadImageReader() {
  std::scoped_lock guard(lock_);
  return stream_.Reader().Load();
}

uint16_t CLoaderEngine::GetImageCrc() {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  ImageRange(start, length, crc);
  return crc;
}

void CLoaderEngine::ImageRange(uint32_t& start, uint32_t& length, uint16_t& crc) {
  std::scoped_lock guard(lock_);
  RangeLocked(start, length, crc);
}

void CLoaderEngine::UseImageRange(const velmar::ImageRange& range) {
  std::scoped_lock guard(lock_);
  sharedRange_ = range;
}

void CLoaderEngine::RangeLocked(uint32_t& start, uint32_t& length, uint16_t& crc) {
  if (!sharedRange_) {
    stream_.Reader().ComputeImageRange(start, length, crc);
    return;
  }
  start = sharedRange_->start;
  length = sharedRange_->length;
  crc = sharedRange_->crc;
}

uint32_t CLoaderEngine::RecordCount() {
  std::scoped_lock guard(lock_);
  return stream_.Reader().RowCount();
}

CLoaderEngine::Snapshot CLoaderEngine::State() {
  std::scoped_lock guard(lock_);
  return {currentCommand_,
          triesLeft_,
          totalTries_,
          fixed_.DelayMs(),
          encoder_.transmitLength,
          noReply_,
          transmitState_,
          nextSendMs_,
          sends_};
}

CLoaderEngine::Counters CLoaderEngine::GetCounters() {
  std::scoped_lock guard(lock_);
  return counters_;
}

}  // namespace velmar
