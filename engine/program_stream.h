#pragma once
// The image as a stream of CMD_PROGRAM frames: the reader and the address base in force as the
// device follows it, the frames built so far, where the stream pauses for its owner, and which
// frames wait for a quiet line before their first send. The engine holds one and guards it with
// its lock; it sends nothing itself. A frame is built into a buffer the caller gives, so a later
// owner may keep several built frames outstanding.
#include <array>
#include <cstdint>
#include <optional>

#include "engine/retry_policy.h"
#include "image/image_reader.h"
#include "image/intel_hex.h"

namespace velmar {

class CProgramStream {
 public:
  static constexpr uint16_t kRecordsPerFrame = 11;
  // Room for one frame's records: eleven of the longest.
  static constexpr uint16_t kMaxPayload = kRecordsPerFrame * kMaxRecordBytes;

  // Frames that only their own answer can hold wait for a quiet line before their first send,
  // so that no late copy of an earlier answer can stand in for theirs. A frame that writes
  // outside the image range (no CRC of the range sees it) waits at least outsideMs after the
  // last send and the last reply, and twice the stream's slowest answer. With baseMs, a frame
  // that sets an address base waits too (the frames after it land where it says), but not at
  // all while every send since the last quiet moment has had exactly one answer. Nothing: no
  // such frame waits (tests of other things).
  struct QuietTimes {
    std::optional<uint16_t> outsideMs = 500;
    std::optional<uint16_t> baseMs;
  };

  // What the engine does with the answer to the frame it sent last.
  enum class Answer : uint8_t {
    Next,    // build and send the next frame
    Pause,   // hold the stream for its owner (the owner is told which frame comes next)
    Ignore,  // the stream is paused already: a second answer must not move it on
  };

  explicit CProgramStream(RecordTable table) : reader_(table) {}

  // The stream starts over at its first frame: reader rewound, no base in force.
  void Restart();
  // The stream goes on from frame `frame`, its base record first and alone; false (nothing
  // moved) when the image has no such frame.
  bool Seek(uint32_t frame);
  // The next frame's records into `dest` (room for kMaxPayload); their length, 0 when no
  // record is left.
  uint16_t BuildNext(uint8_t* dest);
  // The next frame into `dest`, only if it may go out while earlier frames are unanswered: it
  // sets no address base (the device would place earlier frames sent again by it), writes
  // nothing outside the image range (only its own answer says the device took it), is no
  // sought frame's base, and comes before the owner's next pause. Otherwise nothing moves and
  // 0 comes back: the frame waits until every earlier one is answered.
  uint16_t BuildAhead(uint8_t* dest);
  // The frame answered was built before the last one: no pause is decided on its answer.
  void OnAnswerAhead(bool resent, uint64_t elapsedMs);
  // Frames built so far, counted from the start: the next one's index.
  uint32_t Frame() const { return frame_; }

  // The owner's decision about where the stream pauses next: instead of building frame
  // `atFrame` or a later one (frames count from 0), or, with afterResend, any frame after one
  // that was sent more than once. UINT32_MAX and false: it never pauses.
  void PauseAt(uint32_t atFrame, bool afterResend);
  // The owner has asked for pauses (the window never does).
  bool Checkpointed() const { return pauseAtFrame_ != UINT32_MAX || pauseAfterResend_; }
  // The last frame built was answered `elapsedMs` after its first send (resent: it was sent
  // more than once, so the answer may belong to either send).
  Answer OnAnswer(bool resent, uint64_t elapsedMs);
  // A new command is built (a frame of the stream or another): it supersedes what was built
  // before, so nothing is held or waits for a quiet line until the stream builds again.
  void Release();

  // The quiet line.
  void SetQuietTimes(QuietTimes times) { quiet_ = times; }
  void NoteSend(uint64_t nowMs);   // a program frame went out
  void NoteReply(uint64_t nowMs);  // a program answer came, whoever it was for
  // Whether the built frame may go out now; false while it waits for a quiet line.
  bool LineQuiet(uint64_t nowMs);
  // The built frame waits for a quiet line before its first send.
  bool Holds() const { return hold_ != Hold::None; }
  uint64_t QuietAtMs() const;
  // The built frame carries only the base record of a sought frame.
  bool BaseOnly() const { return baseOnly_; }

  // The reader, for the progress and the image's figures. Its walk of the image range moves the
  // row index, which ends a stream in progress.
  CImageReader& Reader() { return reader_; }
  const CImageReader& Reader() const { return reader_; }

 private:
  enum class Hold : uint8_t { None, Base, Outside };

  CImageReader reader_;
  uint32_t frame_ = 0;
  uint32_t pauseAtFrame_ = UINT32_MAX;
  bool pauseAfterResend_ = false;
  bool paused_ = false;
  bool openWithBase_ = false;  // the next frame is the base record in force, alone
  bool baseOnly_ = false;      // the built frame is such a base record
  bool mayFly_ = false;        // the built frame sets no base and writes only the range
  // The address-base record in force at the reader's row, followed as the stream reads: the
  // reader finds it only by walking the table from its start.
  std::array<uint8_t, 7> base_{};
  CHexAddressBase address_;  // the same base, as the records' addresses are mapped
  Hold hold_ = Hold::None;   // what the built frame waits for before its first send
  QuietTimes quiet_;
  uint64_t lastSendMs_ = 0;   // of a program frame
  uint64_t lastReplyMs_ = 0;  // with a program answer's code
  // Program frames sent and program answers read since the line was last known quiet: equal,
  // every frame had its one answer.
  uint64_t sendsSinceQuiet_ = 0;
  uint64_t repliesSinceQuiet_ = 0;
  uint64_t slowestAnswerMs_ = 0;  // of the stream's frames answered after one send
};

}  // namespace velmar
