#pragma once
// The command layer of the bootloader protocol: one pending command at a time, sent and
// resent by a worker thread, replies decoded and reported through an ILoaderSink.
// Replies to CMD_PROGRAM are answered here with the stream's next frame; only the end of the
// image is reported. The window uses the first part of the interface alone; the command line's
// additions (checkpoints, timed resends, CRCs of any range) are a section of their own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/early_crc_copies.h"
#include "engine/fixed_tries.h"
#include "engine/loader_sink.h"
#include "engine/program_stream.h"
#include "engine/resend_timer.h"
#include "engine/retry_policy.h"
#include "engine/worker_host.h"
#include "image/image_reader.h"
#include "link/clock.h"
#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/transport.h"

namespace velmar {

class CLoaderEngine {
 public:
  static constexpr uint16_t kReceiveMax = 245;   // largest datagram taken
  static constexpr uint32_t kStopWaitMs = 1000;  // StopWorker holds its caller this long
  static constexpr uint16_t kRecordsPerFrame = CProgramStream::kRecordsPerFrame;

  enum class TransmitState : uint32_t { Idle = 0, Awaiting = 1 };

  // What went over the wire, for the command-line tool's report.
  struct Counters {
    uint64_t sends = 0;
    uint64_t resends = 0;
    uint64_t bytesSent = 0;
    uint64_t programFrames = 0;  // first sends of CMD_PROGRAM frames
    uint64_t sendFailures = 0;   // sends the link could not make (each still counts as a try)
  };

  // The engine's command state, for tests and diagnostics.
  struct Snapshot {
    uint8_t currentCommand;
    uint16_t triesLeft, totalTries, delayMs, transmitLength;
    uint8_t noReply;
    TransmitState transmitState;
    uint64_t nextSendMs;
    uint16_t sends;  // of the current command so far
  };

  using QuietTimes = CProgramStream::QuietTimes;

  // Talks through `transport` (a CUdpLink, or a test's), which outlives the engine and tells
  // its own reporter of a failure to open.
  CLoaderEngine(RecordTable table, IClock& clock, ITransport& transport);
  ~CLoaderEngine();
  CLoaderEngine(const CLoaderEngine&) = delete;
  CLoaderEngine& operator=(const CLoaderEngine&) = delete;

  // ---- The command layer, as the window uses it ----

  // UI thread.
  void StartWorker(ILoaderSink* sink);
  // Holds the caller kStopWaitMs (a window freezes for that long, as its users know it), then
  // joins the worker. The worker sends a staged start command before it ends.
  void StopWorker();
  // One pending command: building one supersedes the last. CMD_PROGRAM starts the stream over
  // at its first frame; each answer then builds the next frame with the same tries.
  bool BuildCommand(uint8_t code, uint16_t tries, uint16_t delayMs);
  bool BuildCommand(uint8_t code, Tries tries);
  void GetProgress(uint32_t& position, uint32_t& maximum);
  // NetworkUnreachable, HostUnreachable or NotPermitted when `code` is the current command and
  // every one of its sends so far failed with that same cause; None otherwise.
  SendError UnreachableCause(uint8_t code);
  bool LoadImageReader();
  uint16_t GetImageCrc();
  // The link's own lock guards these; they never take the engine lock, since opening may
  // show a message box while the UI keeps running handlers that do.
  bool OpenLink(uint16_t port, uint32_t ip) { return transport_.Open(port, ip); }
  bool IsLinkOpen() { return transport_.IsOpen(); }
  void CloseLink() { transport_.Close(); }

  // One worker pass is ServiceReceive then ServiceTransmit; public so tests can step passes.
  void ServiceReceive();
  void ServiceTransmit();
  // How long the next pass's receive may wait for an answer: the transport's receive time-out
  // in the window's flow; a host running the passes of several engines waits as long for this
  // one.
  uint32_t ReceiveWaitMs();
  // Where notifications go when passes are stepped without a worker.
  void SetSink(ILoaderSink* sink);

  bool HasWorker() const { return worker_.joinable() || hosted_; }
  Snapshot State();  // for tests

  // ---- The command line's additions: the window never calls these ----
  // Each departs from the protocol only where the command line has seen the device hold it.

  // What went over the wire so far, for the run's report.
  Counters GetCounters();
  // A program with no window may shorten StopWorker's wait; the staged start still goes out.
  void SetStopWaitMs(uint32_t ms) { stopWaitMs_ = ms; }
  // The passes run on `host` instead of a worker thread of the engine's own (a fleet's shared
  // worker); set before StartWorker. The host must outlive the engine.
  void SetWorkerHost(IWorkerHost* host) { host_ = host; }
  // The command line's program frames: resends timed from the device's answers, a frame given
  // up when unanswered for timing.giveUpMs, and the link's wait for an answer cut short when a
  // resend falls due sooner. Nothing (the window's way): the tries and delays given to
  // BuildCommand, and the link's full wait.
  void UseResendTimer(std::optional<ResendTiming> timing);
  std::optional<CResendTimer::Estimate> ResendEstimate();
  // The image range laid out once for the whole firmware (a fleet's engines share one): the CRC
  // request and the comparison of its answer read it instead of walking the table each time.
  // Without it the engine lays the range out on each request, as the window always has.
  void UseImageRange(const velmar::ImageRange& range);
  // Reader figures for the tool's --info: records and the image range.
  void ImageRange(uint32_t& start, uint32_t& length, uint16_t& crc);
  uint32_t RecordCount();
  RecordTable Table() const { return stream_.Reader().Table(); }  // constant: no lock

  // The stream, for the command line's checkpoints; a stream never pauses otherwise. A program
  // answer pauses the stream as the owner's last decision says (CProgramStream::PauseAt); the
  // sink is told with PostStreamPaused. Answers arriving while paused are dropped.
  void SetStreamPause(uint32_t atFrame, bool afterResend);
  void SetQuietTimes(QuietTimes times);
  // The paused or stopped stream goes on with its next frame; false when no record is left.
  bool ContinueStream();
  // The stream goes on from frame `frame`. A frame of the address-base record in force there
  // goes first, on its own, so the device places the frame right whatever it saw before and
  // no frame carries more records than the protocol's eleven.
  bool SeekStream(uint32_t frame, Tries tries);
  // Frames of the current stream built so far, counted from its start: the next one's index.
  uint32_t StreamFrame();
  // A stream frame whose tries ran out gets them again: the same bytes go out as a resend.
  bool RestartFrameTries();

  // CRC requests of any range.
  // Asks for the device's CRC of any range; the image reader stays where it is.
  bool BuildCrcRequest(uint32_t start, uint32_t length, uint16_t crc, Tries tries);
  // Sends one CRC request of any range now, beside the current command, which stays current:
  // the stream goes on while its answer is awaited (a CRC answer is told from a program answer
  // by its code, and is posted as a reply). No tries: the caller sends it again if it must.
  void SendCrcAside(uint32_t start, uint32_t length, uint16_t crc);
  // Sends a version request now, beside the current command, which stays current: its answer
  // is told by its code and posted as a reply. A device busy with the current command answers
  // it after that command's answer, or not at all.
  void SendVersionAside();
  // The current command, sent and not yet answered, goes out once more now, as a resend; its
  // tries and resend times stay as they were.
  bool SendCopyNow();
  // How often the last command with this code built went out, so far.
  uint16_t SendsOf(uint8_t code);
  // The CRC request's one answer so far was an earlier request's late copy, as its owner tells
  // by its value: the request is awaited again with the tries it had left, as if that answer
  // had not come. False when another answer came meanwhile (the owner reads it next) or a new
  // command was built.
  bool KeepAwaiting();

  // The pass's pause, earned. The protocol's pace is a pass, then the worker's 1 ms pause; a
  // device that has answered every frame within that pause, with its checkpoints matching, may
  // get each next frame as soon as its answer is taken. The owner grants it after such a span;
  // a frame given up, an answer slower than the pause, or more than every other frame of a
  // span sent again (past a few: a lost frame alone is the network's) takes it back at once,
  // and so does a stream that is no longer checkpointed (no mismatch would then be seen).
  // An answer this soon came within the pause: taken by the pass after it, the tick's rounding
  // included (while the pause is dropped, it measures the device alone).
  static constexpr uint64_t kKeepsUpMs = 2;
  void SetUnpaced(bool on);
  bool Unpaced();
  // Whether every program frame answered since the last call was answered at its first send
  // within kKeepsUpMs, none given up, the resends within the network's share as above, and at
  // least one answered; starts a new span.
  bool TakeKeptUp();
  // For a host of the passes: the pass just made sent a frame the device is to answer and the
  // pause is earned (or frames are in flight and the span's answers came within it), so the
  // next pass may wait for that answer at once (its receive still waits for a datagram or the
  // resend, so nothing spins).
  bool MaySkipPause();

  // Frames in flight, earned. The protocol's pace is one frame, then its answer; a device whose
  // checkpoints have matched over spans sent this way with every frame answered once may get
  // up to `frames` unanswered at a time, counted by their answers: a pass takes every answer
  // that has come and sends a frame for each; the pass's pause stays where the answers come
  // later than it (a device that sets the pace; a fleet's worker need not wake for each
  // datagram). Frames never pass one that sets an address base or writes outside the image
  // range, nor the stream's next pause: the window drains there. A frame sent again or given up
  // takes the window back to one at once: the device's answers carry no sequence number, so
  // which frame was lost is for the next checkpoint to find.
  static constexpr uint8_t kMaxWindow = 16;
  void SetWindow(uint8_t frames);
  uint8_t Window();
  // What the frames answered since the last call showed, for the owner's next grant; starts a
  // new span.
  struct Span {
    uint32_t answered = 0;     // program frames answered
    uint32_t resent = 0;       // program frames sent more than once
    bool givenUp = false;      // a program frame's time ran out
    uint8_t widest = 1;        // most frames that were in flight at once
    bool unpacedLost = false;  // the pass's pause came back during it
  };
  Span TakeSpan();

 private:
  void WorkerLoop();
  // The command's frame, staged: a CMD_PROGRAM is the stream's next frame from where it is.
  bool BuildLocked(uint8_t code, Tries tries);
  // The stream's next frame with the stream's tries, as the current command.
  bool BuildNextFrameLocked() { return BuildLocked(CMD_PROGRAM, streamTries_); }
  void TakeDatagramLocked(const uint8_t* buffer, uint16_t n);  // one datagram received, or none
  void DispatchReply(bool resent);
  void PostReply();  // the received frame, to the sink
  void SendLocked(bool resend);
  void SendUnsentRunApp();
  void SendFirstTry();  // sends the staged frame and arms the resend, with the lock held
  // Sends a frame other than the current command's staged one (a request beside it, a frame in
  // flight) and counts it; no tries, no send cause.
  void SendBesideLocked(const CFrameEncoder& frame);
  void GiveUpLocked();      // the current command's tries are over: the sink hears of it next pass
  void LoseKeptUpLocked();  // a frame slow, resent or given up: the pause is back
  // Frames of the stream sent beyond the awaited one while the window has room.
  void FillWindowLocked();
  // The awaited frame is answered and one sent after it becomes the awaited one.
  void AwaitNextInFlightLocked();
  void NoteAnswerLocked(bool resent, uint64_t ms);  // a program frame answered, `ms` after it went
  void NoteResendLocked();                          // a program frame goes out again
  // The current command's resends: the timer's for a program frame when it is on, a CRC
  // request's early copies when armed, else the fixed tries.
  IResendSchedule& ScheduleLocked();
  void RangeLocked(uint32_t& start, uint32_t& length, uint16_t& crc);

  std::thread worker_;
  IWorkerHost* host_ = nullptr;
  bool hosted_ = false;  // attached to host_: its passes run there
  ILoaderSink* sink_ = nullptr;
  CFrameEncoder encoder_;  // staging area and transmit buffer
  CFrameDecoder decoder_;  // receive buffer, index, frame-complete and escape flags
  uint16_t triesLeft_ = 0;
  uint8_t currentCommand_ = 0;
  uint8_t noReply_ = 0;
  TransmitState transmitState_ = TransmitState::Idle;
  // The current command went out at least once: before that, no answer can be its own.
  bool sent_ = false;
  uint16_t totalTries_ = 0;
  CProgramStream stream_;
  Tries streamTries_{0, 0};  // the stream's tries, for each next frame
  CFixedTries fixed_;
  CEarlyCrcCopies earlyCopies_;
  std::optional<CResendTimer> timer_;
  uint32_t answers_ = 0;                           // answers to the current command so far
  uint16_t settledTriesLeft_ = 0;                  // its tries left when the first of them came
  uint16_t sends_ = 0;                             // of the current command
  uint16_t sendsOf_[CMD_RUN_APP + 1] = {};         // of the last command built with each code
  CFrameEncoder asideEncoder_;                     // a CRC request sent beside the current command
  std::optional<velmar::ImageRange> crcRequest_;   // a range given to BuildCrcRequest
  std::optional<velmar::ImageRange> sharedRange_;  // from UseImageRange
  uint64_t nextSendMs_ = 0;
  uint64_t firstSentMs_ = 0;  // when the current command went out first
  // What the current command's sends have in common: none made yet, one cause, or Other (mixed).
  std::optional<SendError> sendCause_;
  Counters counters_;
  bool unpaced_ = false;        // SetUnpaced's grant, not yet taken back
  bool keptUp_ = true;          // the span since TakeKeptUp: no frame slow or given up, few resent
  uint32_t keptUpAnswers_ = 0;  // frames answered in that span
  // Frames sent after the awaited one and not yet answered, oldest first.
  struct InFlight {
    std::vector<uint8_t> frame;
    uint64_t sentMs;
  };
  std::deque<InFlight> ahead_;
  CFrameEncoder aheadEncoder_;
  uint8_t window_ = 1;  // SetWindow's grant, not yet taken back
  Span span_;
  uint32_t stopWaitMs_ = kStopWaitMs;
  std::atomic<bool> stopRequest_{false};
  IClock& clock_;
  ITransport& transport_;
  std::mutex lock_;  // the engine lock; taken before the link lock, never after
};

}  // namespace velmar
