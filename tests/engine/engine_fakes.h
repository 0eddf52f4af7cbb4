#pragma once
// Scripted stand-ins for the engine's surroundings: a transport that hands out queued
// datagrams and records what was sent, a clock the test moves, and a sink that records.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/loader_sink.h"
#include "link/clock.h"
#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/link_reporter.h"
#include "link/transport.h"
#include "tests/support/test_support.h"

namespace velmar::test {

using Bytes = std::vector<uint8_t>;

class FakeTransport final : public ITransport {
 public:
  bool Open(uint16_t, uint32_t) override { return open_ = true; }
  // What the engine reads as the longest wait of a receive; the fake itself waits only as
  // SetReceiveDelayMs says.
  uint32_t ReceiveTimeoutMs() const override { return receiveTimeoutMs_; }
  void SetReceiveTimeoutMs(uint32_t ms) { receiveTimeoutMs_ = ms; }
  bool IsOpen() override { return open_; }
  void Close() override { open_ = false; }
  uint16_t Receive(uint8_t* buffer, uint16_t size) override {
    if (receiveDelayMs_ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(receiveDelayMs_));
    std::scoped_lock guard(lock_);
    if (incoming_.empty()) return 0;
    Bytes d = std::move(incoming_.front());
    incoming_.pop_front();
    if (d.size() > size) return 0;
    std::copy(d.begin(), d.end(), buffer);
    return static_cast<uint16_t>(d.size());
  }
  // Every send is recorded, failed or not: a failed send is still a try.
  SendError Send(const uint8_t* bytes, uint16_t length) override {
    std::scoped_lock guard(lock_);
    sent_.emplace_back(bytes, bytes + length);
    if (sendResults_.empty()) return SendError::None;
    const SendError result = sendResults_.front();
    sendResults_.pop_front();
    return result;
  }
  // What the next sends report, in order; sends past the script succeed.
  void ClearScript() {
    std::scoped_lock guard(lock_);
    sendResults_.clear();
  }
  void ScriptSends(std::initializer_list<SendError> results) {
    std::scoped_lock guard(lock_);
    sendResults_.insert(sendResults_.end(), results.begin(), results.end());
  }
  void Queue(Bytes datagram) {
    std::scoped_lock guard(lock_);
    incoming_.push_back(std::move(datagram));
  }
  std::vector<Bytes> Sent() {
    std::scoped_lock guard(lock_);
    return sent_;
  }
  size_t SentCount() {
    std::scoped_lock guard(lock_);
    return sent_.size();
  }
  void SetReceiveDelayMs(int ms) { receiveDelayMs_ = ms; }

 private:
  std::mutex lock_;
  std::deque<Bytes> incoming_;
  std::vector<Bytes> sent_;
  std::deque<SendError> sendResults_;
  int receiveDelayMs_ = 0;
  uint32_t receiveTimeoutMs_ = 10;  // the UDP link's
  std::atomic<bool> open_{false};
};

class FakeClock final : public IClock {
 public:
  uint64_t NowMs() override { return now_; }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    sleptMs_ += ms;
  }
  void Advance(uint64_t ms) { now_ += ms; }
  uint64_t now_ = 1000;
  uint64_t sleptMs_ = 0;
};

// Real time for a real worker's resends, but the stop wait is only recorded: tests of what
// happens around a stop need not sit through it.
class QuickStopClock final : public IClock {
 public:
  uint64_t NowMs() override { return SystemClock().NowMs(); }
  void SleepMs(uint32_t ms) override { waitsMs_.push_back(ms); }
  std::vector<uint32_t> waitsMs_;
};

struct Event {
  enum Kind { Reply, NoReply, Paused } kind;
  uint8_t code;
  Bytes copy;
  uint32_t frame = 0;  // Paused: the frame the stream stopped before
  bool operator==(const Event&) const = default;
};

class RecordingSink final : public ILoaderSink {
 public:
  void PostReply(uint8_t code, Bytes copy) override {
    std::scoped_lock guard(lock_);
    events_.push_back({Event::Reply, code, std::move(copy)});
  }
  void PostNoReply(uint8_t code) override {
    std::scoped_lock guard(lock_);
    events_.push_back({Event::NoReply, code, {}});
  }
  void PostStreamPaused(uint32_t nextFrame) override {
    std::scoped_lock guard(lock_);
    events_.push_back({Event::Paused, CMD_PROGRAM, {}, nextFrame});
  }
  std::vector<Event> Take() {
    std::scoped_lock guard(lock_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

// A reply frame as the device sends it: SOH, escaped code + payload + CRC, EOT.
inline Bytes Frame(Bytes body) {
  CFrameEncoder e;
  std::copy(body.begin(), body.end(), e.staging.begin());
  e.EncodeFrame(static_cast<uint16_t>(body.size()));
  auto f = e.Frame();
  return {f.begin(), f.end()};
}

// Decodes a sent frame back to its body without the CRC.
inline Bytes BodyOf(const Bytes& frame) {
  CFrameDecoder d;
  d.DecodeBytes(frame.data(), static_cast<uint16_t>(frame.size()));
  if (!d.frameComplete) return {};
  return {d.receive.begin(), d.receive.begin() + d.receiveIndex - 2};
}

}  // namespace velmar::test
