#pragma once
// A device behind a fake transport for the command-line runner's tests: the simulator's flash
// model and record walker, answers queued at once, and faults placed by the program datagram
// they hit. No socket: the runner and its engine are tested without the wire.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/clock.h"
#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/transport.h"
#include "tests/support/release_judge.h"
#include "tests/support/release_lines.h"
#include "tools/sim/flash_model.h"
#include "tools/sim/program_payload.h"

namespace velmar::test {

class ScriptedDevice final : public ITransport {
 public:
  bool Open(uint16_t, uint32_t) override { return open_ = true; }
  bool IsOpen() override { return open_; }
  void Close() override { open_ = false; }
  // The engine's longest wait, as over the UDP link; Receive itself rests restMs.
  uint32_t ReceiveTimeoutMs() const override { return 10; }
  std::set<int> dropProgram;       // program datagrams, counted from 1 as they come, that are lost
  std::set<int> duplicateAnswer;   // program datagrams answered twice
  std::set<uint32_t> neverWrites;  // flash offsets that never take a write (a worn-out cell)
  // CRC requests, counted from 1, answered with this value instead: a span whose CRC happens
  // to equal the expected one although the flash differs.
  std::map<int, uint16_t> crcCoincidence;
  // CRC requests whose late copy, carrying this value, comes just before the answer to the
  // next CRC request.
  std::map<int, uint16_t> lateCrcCopy;
  // CRC requests answered, in place of their own answer, with what an earlier one was answered.
  std::map<int, int> answerAsRequest;
  bool silent = false;  // takes every datagram, answers none
  // Takes one frame at a time: a program datagram that comes while the answer to the last is
  // still on its way (not yet read) finds the device busy, and is lost.
  bool oneFrameAtATime = false;
  int unansweredCrcRequests = 0;           // the first this many CRC requests go unanswered
  int lastAnsweredCrcRequest = INT32_MAX;  // none after it is answered
  std::set<int> dropCrcRequest;            // CRC requests, counted from 1, that are lost
  // CRC requests of another length go unanswered: a device that answers for its range only.
  std::optional<uint32_t> crcOnlyLength;
  std::set<int> dropErase;        // erase datagrams, counted from 1, that are lost
  std::set<int> dropEraseAnswer;  // erase datagrams whose answer is lost
  // Erase datagrams held on their way until this many program datagrams have come: a copy that
  // lands after the stream's first frames.
  std::map<int, int> eraseLandsAfterProgram;
  int restMs = 1;  // how long Receive waits when nothing is queued
  // With a clock: a CRC request of at least slowCrcBytes bytes keeps the device busy for
  // slowCrcMs, and every answer after it waits its turn.
  IClock* clock = nullptr;
  uint32_t slowCrcBytes = UINT32_MAX;
  uint64_t slowCrcMs = 0;
  // With a clock: an erase keeps the device busy this long, and every answer after it waits.
  uint64_t eraseMs = 0;

  // Writes rows as if an earlier upgrade had sent them.
  void Preload(const std::vector<std::string>& lines, size_t rows) {
    Bytes payload;
    for (size_t r = 0; r < rows; ++r) {
      const Bytes rec = RowBytes(lines[r]);
      payload.insert(payload.end(), rec.begin(), rec.end());
    }
    Write(payload);
  }
  void WriteAt(uint32_t address, Bytes data) { flash_.Write(address, data); }

  SendError Send(const uint8_t* bytes, uint16_t length) override {
    std::scoped_lock guard(lock_);
    CFrameDecoder decoder;
    decoder.DecodeBytes(bytes, length);
    const auto body = decoder.TakeFrame();
    if (!body) return SendError::None;
    const uint8_t code = (*body)[0];
    const Bytes payload(body->begin() + 1, body->end() - 2);
    ++sends_[code <= CMD_RUN_APP ? code : 0];
    if (silent) return SendError::None;
    switch (code) {
      case CMD_GET_VERSION:
        Reply({code, 1, 4});
        break;
      case CMD_ERASE: {
        const int number = ++eraseDatagrams_;
        if (dropErase.count(number) != 0) break;
        if (auto it = eraseLandsAfterProgram.find(number); it != eraseLandsAfterProgram.end()) {
          heldErases_.push_back({it->second, number});
          break;
        }
        Erase(number);
        break;
      }
      case CMD_PROGRAM: {
        const int number = ++programs_;
        inFlightAtArrival_.push_back(UnreadProgramAnswers());
        payloads_.push_back(payload);
        LandHeldErases();
        if (dropProgram.count(number) != 0) break;
        if (oneFrameAtATime && inFlightAtArrival_.back() > 0) break;
        if (firstProgram_.empty()) firstProgram_ = payload;
        // A resend lands where its first copy did, as the simulator's device does it.
        if (payload == last_) walker_.SetBases(lastBases_);
        last_ = payload;
        lastBases_ = walker_.Bases();
        Write(payload);
        Reply({code});
        if (duplicateAnswer.count(number) != 0) Reply({code});
        break;
      }
      case CMD_READ_CRC: {
        const int number = ++crcRequests_;
        if (number <= unansweredCrcRequests || number > lastAnsweredCrcRequest ||
            dropCrcRequest.count(number) != 0)
          break;
        auto le = [&payload](int at) {
          return uint32_t{payload[at]} | uint32_t{payload[at + 1]} << 8 |
                 uint32_t{payload[at + 2]} << 16 | uint32_t{payload[at + 3]} << 24;
        };
        if (crcOnlyLength && le(4) != *crcOnlyLength) break;
        crcBytes_ += le(4);
        crcLengths_.push_back(le(4));
        if (clock != nullptr && le(4) >= slowCrcBytes)
          busyUntilMs_ = std::max(busyUntilMs_, clock->NowMs()) + slowCrcMs;
        if (late_) Reply({code, static_cast<uint8_t>(*late_), static_cast<uint8_t>(*late_ >> 8)});
        late_.reset();
        if (auto it = lateCrcCopy.find(number); it != lateCrcCopy.end()) late_ = it->second;
        uint16_t crc = flash_.Crc(le(0), le(4)).value_or(0);
        if (auto it = crcCoincidence.find(number); it != crcCoincidence.end()) crc = it->second;
        if (auto it = answerAsRequest.find(number); it != answerAsRequest.end())
          crc = crcAnswers_[it->second];
        crcAnswers_[number] = crc;
        Reply({code, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
        break;
      }
      case CMD_RUN_APP:
        ++starts_;
        break;
      default:
        break;
    }
    return SendError::None;
  }

  uint16_t Receive(uint8_t* buffer, uint16_t size) override {
    {
      std::scoped_lock guard(lock_);
      if (!replies_.empty() && (clock == nullptr || replies_.front().dueMs <= clock->NowMs())) {
        const Bytes d = std::move(replies_.front().bytes);
        replies_.pop_front();
        const auto n = static_cast<uint16_t>(std::min<size_t>(d.size(), size));
        std::copy(d.begin(), d.begin() + n, buffer);
        return n;
      }
    }
    // A UDP link waits for a datagram; in fake time the worker's passes are the only pace.
    if (restMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(restMs));
    return 0;
  }

  // For each program datagram, as it came: how many program answers were still unread.
  std::vector<int> InFlightAtArrival() const {
    std::scoped_lock guard(lock_);
    return inFlightAtArrival_;
  }
  // Each program datagram's payload, as it came.
  std::vector<Bytes> ProgramPayloads() const {
    std::scoped_lock guard(lock_);
    return payloads_;
  }

  Bytes Program() const {
    std::scoped_lock guard(lock_);
    return flash_.Program();
  }
  // Program flash and the configuration area, for the whole-release judge.
  DeviceFlash Flash() const {
    std::scoped_lock guard(lock_);
    return {flash_.Program(), flash_.Config()};
  }
  int Programs() const { return Locked(programs_); }
  int Erases() const { return Locked(erases_); }
  int CrcRequests() const { return Locked(crcRequests_); }
  // Bytes of flash summed for CRC requests, in all, and each request's length.
  uint64_t CrcBytes() const {
    std::scoped_lock guard(lock_);
    return crcBytes_;
  }
  std::vector<uint32_t> CrcLengths() const {
    std::scoped_lock guard(lock_);
    return crcLengths_;
  }
  int Starts() const { return Locked(starts_); }
  // Erases the flash took after the first program datagram had come.
  int ErasesAfterProgram() const { return Locked(erasesAfterProgram_); }
  // Datagrams received with command code `code` (1 to 5), answered or not.
  int Sends(uint8_t code) const { return Locked(sends_[code]); }
  Bytes FirstProgram() const {
    std::scoped_lock guard(lock_);
    return firstProgram_;
  }

 private:
  int Locked(const int& value) const {
    std::scoped_lock guard(lock_);
    return value;
  }
  void Erase(int number) {
    ++erases_;
    if (programs_ > 0) ++erasesAfterProgram_;
    flash_.EraseProgram();
    walker_.Reset();
    last_.clear();
    if (clock != nullptr) busyUntilMs_ = std::max(busyUntilMs_, clock->NowMs()) + eraseMs;
    if (dropEraseAnswer.count(number) == 0) Reply({CMD_ERASE});
  }
  // Held erases land just before the program datagram that is their moment.
  void LandHeldErases() {
    for (auto it = heldErases_.begin(); it != heldErases_.end();) {
      if (programs_ > it->afterPrograms) {
        Erase(it->number);
        it = heldErases_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void Write(const Bytes& payload) {
    walker_.Apply(payload, [this](uint32_t address, std::span<const uint8_t> data) {
      for (size_t i = 0; i < data.size(); ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (neverWrites.count(at & sim::kPhysicalMask) == 0)
          flash_.Write(at, std::span(data).subspan(i, 1));
      }
    });
  }
  void Reply(Bytes body) {
    CFrameEncoder encoder;
    std::copy(body.begin(), body.end(), encoder.staging.begin());
    encoder.EncodeFrame(static_cast<uint16_t>(body.size()));
    const uint64_t due = clock != nullptr ? std::max(busyUntilMs_, clock->NowMs()) : 0;
    replies_.push_back({due, Bytes(encoder.Frame().begin(), encoder.Frame().end())});
  }

  int UnreadProgramAnswers() const {
    return static_cast<int>(std::count_if(replies_.begin(), replies_.end(), [](const Queued& q) {
      return q.bytes.size() > 1 && q.bytes[1] == CMD_PROGRAM;
    }));
  }

  mutable std::mutex lock_;
  sim::CFlashModel flash_;
  sim::CProgramPayload walker_;
  Bytes last_;
  sim::AddressBases lastBases_;
  struct Queued {
    uint64_t dueMs;  // not handed out before this time of the clock
    Bytes bytes;
  };
  std::deque<Queued> replies_;
  uint64_t busyUntilMs_ = 0;
  Bytes firstProgram_;
  std::vector<Bytes> payloads_;
  std::vector<int> inFlightAtArrival_;
  int programs_ = 0, erases_ = 0, crcRequests_ = 0, starts_ = 0;
  int eraseDatagrams_ = 0, erasesAfterProgram_ = 0;
  struct HeldErase {
    int afterPrograms;
    int number;
  };
  std::vector<HeldErase> heldErases_;
  std::map<int, uint16_t> crcAnswers_;  // what each CRC request, by number, was answered
  uint64_t crcBytes_ = 0;
  std::vector<uint32_t> crcLengths_;
  std::optional<uint16_t> late_;
  int sends_[6] = {};
  std::atomic<bool> open_{false};
};

}  // namespace velmar::test
