#pragma once
// The engine's notifications for a program without a window: the worker pushes, the main
// loop pops in order. Pushing never waits for the loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/loader_sink.h"
#include "link/clock.h"
#include "link/commands.h"

namespace velmar {

// Time as a loop above the engine sees it: the clock its engines read, and how long the loop
// blocks at most, in real time, while that clock has `msLeft` to go to the loop's deadline.
// The system clock blocks the whole wait; a test's clock, whose time moves with the worker's
// passes, looks again after a few microseconds.
struct LoopTime {
  IClock* clock = &SystemClock();
  std::function<std::chrono::microseconds(uint64_t msLeft)> waitHook;  // empty: msLeft itself

  std::chrono::microseconds Slice(uint64_t msLeft) const {
    return waitHook ? waitHook(msLeft) : std::chrono::milliseconds(msLeft);
  }
};

class CQueuedSink final : public ILoaderSink {
 public:
  explicit CQueuedSink(LoopTime time = {}) : time_(std::move(time)) {}

  struct Notification {
    bool reply;  // false: the tries ran out
    uint8_t code;
    std::vector<uint8_t> copy;
    bool paused = false;  // a stream with checkpoints paused before frame `frame`
    uint32_t frame = 0;
    // A CRC request's answer: the device's CRC, read once here for every reader of it.
    std::optional<uint16_t> deviceCrc;
  };

  void PostReply(uint8_t code, std::vector<uint8_t> replyCopy) override {
    std::optional<uint16_t> deviceCrc;
    if (code == CMD_READ_CRC && replyCopy.size() >= 2)
      deviceCrc = static_cast<uint16_t>(replyCopy[0] | (replyCopy[1] << 8));
    Push({true, code, std::move(replyCopy), false, 0, deviceCrc});
  }
  void PostNoReply(uint8_t code) override { Push({false, code, {}, false, 0, std::nullopt}); }
  void PostStreamPaused(uint32_t nextFrame) override {
    Push({true, CMD_PROGRAM, {}, true, nextFrame, std::nullopt});
  }

  // The next notification, or nothing once the clock reads `deadlineMs`.
  std::optional<Notification> PopUntilMs(uint64_t deadlineMs) {
    std::unique_lock guard(lock_);
    while (queue_.empty()) {
      const uint64_t now = time_.clock->NowMs();
      if (now >= deadlineMs) return {};
      ready_.wait_for(guard, time_.Slice(deadlineMs - now));
    }
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }

 private:
  void Push(Notification n) {
    {
      std::scoped_lock guard(lock_);
      queue_.push_back(std::move(n));
    }
    ready_.notify_one();
  }

  LoopTime time_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Notification> queue_;
};

}  // namespace velmar
