#include "engine/loader_engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#ifdef _WIN32
#include <timeapi.h>
#endif

namespace velmar {
namespace {

// The link's wait while the engine awaits nothing, with the resend timer on.
constexpr uint32_t kOwnerWaitMs = 1;

}  // namespace

CLoaderEngine::CLoaderEngine(RecordTable table, ILinkReporter& reporter, IClock& clock)
    : reader_(table),
      clock_(clock),
      ownLink_(std::make_unique<CUdpLink>(reporter)),
      transport_(*ownLink_) {}

CLoaderEngine::CLoaderEngine(RecordTable table, ILinkReporter&, IClock& clock,
                             ITransport& transport)
    : reader_(table), clock_(clock), transport_(transport) {}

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
  nextSendMs_ = firstSentMs_ + (Timed()            ? timer_->TimeoutMs()
                                : earlyWaitMs_ > 0 ? earlyWaitMs_
                                                   : delayMs_);
}

void CLoaderEngine::UseResendTimer(std::optional<ResendTiming> timing) {
  std::scoped_lock guard(lock_);
  timer_.reset();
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
  if (code == CMD_PROGRAM) streamTries_ = tries;
  return BuildLocked(code, tries.count, tries.delayMs, tries.earlyMs);
}

void CLoaderEngine::SetStreamPause(uint32_t atFrame, bool afterResend) {
  std::scoped_lock guard(lock_);
  pauseAtFrame_ = atFrame;
  pauseAfterResend_ = afterResend;
}

void CLoaderEngine::SetQuietTimes(QuietTimes times) {
  std::scoped_lock guard(lock_);
  quiet_ = times;
}

// Both take up a stream that stopped; its next frame is a first send, whatever came before.
bool CLoaderEngine::ContinueStream() {
  std::scoped_lock guard(lock_);
  transmitState_ = TransmitState::Idle;
  rewind_ = 0;
  const bool built = BuildLocked(CMD_PROGRAM, streamTries_.count, streamTries_.delayMs);
  rewind_ = 1;
  return built;
}

bool CLoaderEngine::SeekStream(uint32_t frame, Tries tries) {
  std::scoped_lock guard(lock_);
  if (uint64_t{frame} * kRecordsPerFrame >= reader_.Total()) return false;
  streamTries_ = tries;
  transmitState_ = TransmitState::Idle;
  reader_.Seek(frame * kRecordsPerFrame);
  streamFrame_ = frame;
  openWithBase_ = true;
  rewind_ = 0;
  const bool built = BuildLocked(CMD_PROGRAM, tries.count, tries.delayMs);
  rewind_ = 1;
  return built;
}

uint32_t CLoaderEngine::StreamFrame() {
  std::scoped_lock guard(lock_);
  return streamFrame_;
}

bool CLoaderEngine::BuildCrcRequest(uint32_t start, uint32_t length, uint16_t crc, Tries tries) {
  std::scoped_lock guard(lock_);
  return BuildCrcRequestLocked(start, length, crc, tries);
}

void CLoaderEngine::SendCrcAside(uint32_t start, uint32_t length, uint16_t crc) {
  std::scoped_lock guard(lock_);
  asideEncoder_.staging[0] = CMD_READ_CRC;
  for (int i = 0; i < 4; ++i) {
    asideEncoder_.staging[1 + i] = static_cast<uint8_t>(start >> (8 * i));
    asideEncoder_.staging[5 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  asideEncoder_.staging[9] = static_cast<uint8_t>(crc);
  asideEncoder_.staging[10] = static_cast<uint8_t>(crc >> 8);
  asideEncoder_.EncodeFrame(11);
  const SendError error =
      transport_.Send(asideEncoder_.transmit.data(), asideEncoder_.transmitLength);
  if (error != SendError::None) ++counters_.sendFailures;
  ++counters_.sends;
  counters_.bytesSent += asideEncoder_.transmitLength;
}

bool CLoaderEngine::RestartFrameTries() {
  std::scoped_lock guard(lock_);
  if (currentCommand_ != CMD_PROGRAM || encoder_.transmitLength == 0 || !sent_) return false;
  triesLeft_ = timer_ ? UINT16_MAX : streamTries_.count;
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

uint16_t CLoaderEngine::SendsOf(uint8_t code) {
  std::scoped_lock guard(lock_);
  return code <= CMD_RUN_APP ? sendsOf_[code] : 0;
}

bool CLoaderEngine::BuildCrcRequestLocked(uint32_t start, uint32_t length, uint16_t crc,
                                          Tries tries) {
  crcRequest_[0] = start;
  crcRequest_[1] = length;
  crcRequestCrc_ = crc;
  crcRequestGiven_ = true;
  return BuildLocked(CMD_READ_CRC, tries.count, tries.delayMs, tries.earlyMs);
}

bool CLoaderEngine::BuildLocked(uint8_t code, uint16_t tries, uint16_t delayMs, uint16_t earlyMs) {
  encoder_.transmitLength = 0;
  currentCommand_ = code;
  sent_ = false;
  sends_ = 0;
  if (code <= CMD_RUN_APP) sendsOf_[code] = 0;
  hold_ = Hold::None;
  answers_ = 0;
  baseOnly_ = false;
  streamPaused_ = false;
  sendCause_.reset();
  // A new command supersedes the old one: its missing reply is no longer news.
  noReply_ = 0;
  if (code < CMD_GET_VERSION || code > CMD_RUN_APP) return false;
  encoder_.staging[0] = code;
  uint16_t bodyLength = 1;
  switch (code) {
    case CMD_RUN_APP:
      tries = kStartApplicationSent.count;
      delayMs = kStartApplicationSent.delayMs;
      break;
    case CMD_PROGRAM: {
      const uint16_t payload = BuildProgramPayload();
      if (payload == 0) return false;
      bodyLength = static_cast<uint16_t>(1 + payload);
      break;
    }
    case CMD_READ_CRC:
      BuildCrcRequestPayload();
      bodyLength = 11;
      break;
    default:
      break;
  }
  // A timed frame ends by time; its count only has to outlast the resends that time allows.
  if (code == CMD_PROGRAM && timer_) tries = UINT16_MAX;
  triesLeft_ = tries;
  totalTries_ = tries;
  delayMs_ = delayMs;
  earlyWaitMs_ = code == CMD_READ_CRC && tries > 1 && earlyMs < delayMs ? earlyMs : 0;
  encoder_.EncodeFrame(bodyLength);
  return true;
}

uint16_t CLoaderEngine::BuildProgramPayload() {
  static constexpr std::array<uint8_t, 7> kClearBase = {0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA};
  static constexpr uint64_t kRangeEnd =
      std::min<uint64_t>(uint64_t{kImageWindowBase} + kImageWindowSize, kImageLimit);
  bool setsBase = false;
  bool outside = false;
  // Follows the records as the device takes them: a record that is not data sets the base in
  // force, or clears it; a data record lands where that base puts it.
  auto follow = [&](const uint8_t* rec, uint16_t n) {
    if (n < 4) return;
    if (rec[3] != 0x00) {
      setsBase = true;
      if ((rec[3] == 0x02 || rec[3] == 0x04) && n >= 7)
        std::copy(rec, rec + 7, streamBase_.begin());
      else
        streamBase_ = kClearBase;
      if (n >= 6)
        streamAddress_.Apply(rec);
      else
        streamAddress_ = CHexAddressBase();
      return;
    }
    const uint64_t at = streamAddress_.Of((uint32_t{rec[1]} << 8) | rec[2]) | 0x80000000u;
    if (rec[0] > 0 && (at < kImageWindowBase || at + rec[0] > kRangeEnd)) outside = true;
  };
  if (rewind_ != 0) {
    reader_.Rewind();
    streamFrame_ = 0;
    openWithBase_ = false;
    streamBase_ = kClearBase;
    streamAddress_ = CHexAddressBase();
    slowestAnswerMs_ = 0;
  }
  uint16_t position = 1;
  if (openWithBase_) {
    // A sought frame's base goes first, alone: with it in front the frame could hold twelve
    // records, one more than the protocol allows.
    openWithBase_ = false;
    reader_.BaseRecordAt(reader_.RowIndex(), streamBase_.data());
    std::copy(streamBase_.begin(), streamBase_.end(), &encoder_.staging[position]);
    streamAddress_ = CHexAddressBase();
    streamAddress_.Apply(streamBase_.data());
    baseOnly_ = true;
    hold_ = quiet_.baseMs ? Hold::Base : Hold::None;
    return static_cast<uint16_t>(streamBase_.size());
  }
  uint16_t n = reader_.ReadRecord(&encoder_.staging[position]);
  if (n == 0) return 0;
  ++streamFrame_;
  follow(&encoder_.staging[position], n);
  position = static_cast<uint16_t>(position + n);
  // Always eleven reads a frame; reads past the end add nothing.
  for (int i = 1; i < kRecordsPerFrame; ++i) {
    n = reader_.ReadRecord(&encoder_.staging[position]);
    follow(&encoder_.staging[position], n);
    position = static_cast<uint16_t>(position + n);
  }
  if (outside && quiet_.outsideMs)
    hold_ = Hold::Outside;
  else if (setsBase && quiet_.baseMs)
    hold_ = Hold::Base;
  return static_cast<uint16_t>(position - 1);
}

void CLoaderEngine::BuildCrcRequestPayload() {
  uint32_t start = crcRequest_[0];
  uint32_t length = crcRequest_[1];
  uint16_t crc = crcRequestCrc_;
  if (!crcRequestGiven_) RangeLocked(start, length, crc);
  crcRequestGiven_ = false;
  auto put = [this](int at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      encoder_.staging[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(1, start, 4);
  put(5, length, 4);
  put(9, crc, 2);
}

void CLoaderEngine::SendLocked(bool resend) {
  if (encoder_.transmitLength == 0) return;  // an empty datagram tells the device nothing
  const SendError error = transport_.Send(encoder_.transmit.data(), encoder_.transmitLength);
  sent_ = true;
  ++sends_;
  if (currentCommand_ <= CMD_RUN_APP) ++sendsOf_[currentCommand_];
  // Only a program answer can stand in for a frame's: the quiet line counts frames alone.
  if (currentCommand_ == CMD_PROGRAM) {
    ++sendsSinceQuiet_;
    lastSendMs_ = clock_.NowMs();
  }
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
    if (triesLeft_ > 0 && (sent_ || LineQuiet(clock_.NowMs()))) SendFirstTry();
    return;
  }
  if (triesLeft_ == 0) {
    noReply_ = 1;
    transmitState_ = TransmitState::Idle;
    return;
  }
  const uint64_t now = clock_.NowMs();
  if (now <= nextSendMs_) return;
  if (Timed()) {
    // Given up by time, not by count: the waits before it grow with each resend.
    const uint64_t giveUpAt = firstSentMs_ + timer_->Timing().giveUpMs;
    if (now >= giveUpAt) {
      triesLeft_ = 0;
      noReply_ = 1;
      transmitState_ = TransmitState::Idle;
      return;
    }
    timer_->OnTimeout();
    nextSendMs_ = std::min(now + timer_->TimeoutMs(), giveUpAt);
    // Its count only tells an answer after a resend from one to a single send.
    if (triesLeft_ > 1) --triesLeft_;
    SendLocked(true);
    return;
  }
  if (earlyWaitMs_ > 0) {
    // Given up when the fixed tries would have been, the last of them sent: a slow device has
    // its whole time for the first request's answer.
    const uint64_t giveUpAt = firstSentMs_ + uint64_t{delayMs_} * (totalTries_ - 1);
    if (now >= giveUpAt) {
      triesLeft_ = 0;
      noReply_ = 1;
      transmitState_ = TransmitState::Idle;
      return;
    }
    earlyWaitMs_ = static_cast<uint16_t>(std::min<uint32_t>(2u * earlyWaitMs_, delayMs_));
    nextSendMs_ = std::min<uint64_t>(now + earlyWaitMs_, giveUpAt);
    if (triesLeft_ > 1) --triesLeft_;
    SendLocked(true);
    return;
  }
  nextSendMs_ = now + delayMs_;
  SendLocked(true);
  --triesLeft_;
}

uint64_t CLoaderEngine::QuietAtMs() const {
  const uint16_t floorMs = (hold_ == Hold::Outside ? quiet_.outsideMs : quiet_.baseMs).value_or(0);
  const uint64_t waitMs = std::max<uint64_t>(floorMs, 2 * slowestAnswerMs_);
  return std::max(lastSendMs_, lastReplyMs_) + waitMs;
}

bool CLoaderEngine::LineQuiet(uint64_t now) {
  if (hold_ == Hold::None) return true;
  // Every send had its one answer and nothing more came: no late copy is on its way. A frame
  // outside the range waits all the same, for a copy the network made.
  if (hold_ == Hold::Base && sendsSinceQuiet_ == repliesSinceQuiet_) return true;
  if (now < QuietAtMs()) return false;
  // Whatever was sent before has been answered by now, or never will be.
  sendsSinceQuiet_ = repliesSinceQuiet_ = 0;
  return true;
}

uint32_t CLoaderEngine::ReceiveWaitMs() {
  std::scoped_lock guard(lock_);
  // The window's flow: nothing is decided between its commands but what the answer starts.
  const bool checkpointed = pauseAtFrame_ != UINT32_MAX || pauseAfterResend_;
  if (!timer_ && !checkpointed) return CUdpLink::kReceiveTimeoutMs;
  if (transmitState_ != TransmitState::Awaiting) {
    // The owner has built what comes next (a checkpoint, the stream going on): it goes out in
    // this pass's transmit, after a look at what came; a frame waiting for a quiet line, when
    // that has come.
    if (triesLeft_ > 0 && encoder_.transmitLength > 0) {
      if (sent_ || hold_ == Hold::None) return 0;
      const uint64_t now = clock_.NowMs();
      const uint64_t at = QuietAtMs();
      return static_cast<uint32_t>(
          std::min<uint64_t>(at > now ? at - now : 0, CUdpLink::kReceiveTimeoutMs));
    }
    // Nothing awaited: the owner is deciding what comes next and builds it within a
    // millisecond or two; a full wait would hold that back each time.
    return kOwnerWaitMs;
  }
  // A resend is due once the tick has passed nextSendMs_.
  const uint64_t now = clock_.NowMs();
  const uint64_t left = nextSendMs_ + 1 > now ? nextSendMs_ + 1 - now : 0;
  return static_cast<uint32_t>(std::min<uint64_t>(left, CUdpLink::kReceiveTimeoutMs));
}

void CLoaderEngine::ServiceReceive() {
  uint8_t buffer[kReceiveSize];
  const uint32_t waitMs = ReceiveWaitMs();
  // Without the engine lock.
  const uint16_t n = waitMs >= CUdpLink::kReceiveTimeoutMs
                         ? transport_.Receive(buffer, kReceiveMax)
                         : transport_.ReceiveWithin(buffer, kReceiveMax, waitMs);
  std::scoped_lock guard(lock_);
  decoder_.DecodeBytes(buffer, n);
  if (const auto body = decoder_.TakeFrame()) {
    const uint8_t code = (*body)[0];
    if (code == CMD_PROGRAM) {
      ++repliesSinceQuiet_;
      lastReplyMs_ = clock_.NowMs();
    }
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
    case CMD_PROGRAM:
      // A paused stream waits for its owner; a second answer must not move it on.
      if (streamPaused_) break;
      if (!resent) {
        const uint64_t ms = clock_.NowMs() - firstSentMs_;
        slowestAnswerMs_ = std::max(slowestAnswerMs_, ms);
        if (timer_) timer_->OnAnswer(static_cast<double>(ms));
      }
      // A sought frame's base record is answered: the frame itself follows.
      if (!baseOnly_ && (streamFrame_ >= pauseAtFrame_ || (pauseAfterResend_ && resent))) {
        streamPaused_ = true;
        if (sink_ != nullptr) sink_->PostStreamPaused(streamFrame_);
        break;
      }
      // The next frame of the stream goes out in this same pass, with the first frame's
      // tries and delay; no record left means the whole image was taken.
      rewind_ = 0;
      if (!BuildLocked(CMD_PROGRAM, streamTries_.count, streamTries_.delayMs)) PostReply();
      rewind_ = 1;
      break;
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
      position = reader_.RecordsRead();
      maximum = reader_.Total();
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
  return reader_.Load();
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
    reader_.ComputeImageRange(start, length, crc);
    return;
  }
  start = sharedRange_->start;
  length = sharedRange_->length;
  crc = sharedRange_->crc;
}

uint32_t CLoaderEngine::RecordCount() {
  std::scoped_lock guard(lock_);
  return reader_.RowCount();
}

CLoaderEngine::Snapshot CLoaderEngine::State() {
  std::scoped_lock guard(lock_);
  return {currentCommand_, triesLeft_,     totalTries_, delayMs_, encoder_.transmitLength,
          noReply_,        transmitState_, nextSendMs_, sends_};
}

CLoaderEngine::Counters CLoaderEngine::GetCounters() {
  std::scoped_lock guard(lock_);
  return counters_;
}

}  // namespace velmar
