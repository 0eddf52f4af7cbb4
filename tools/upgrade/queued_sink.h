#pragma once
// The engine's notifications for a program without a window: the worker pushes, the main
// loop pops in order. Pushing never waits for the loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/loader_sink.h"
#include "link/commands.h"

namespace velmar {

class CQueuedSink final : public ILoaderSink {
 public:
  struct Notification {
    bool reply;  // false: the tries ran out
    uint8_t code;
    std::vector<uint8_t> copy;
    bool paused = false;  // a stream with checkpoints paused before frame `frame`
    uint32_t frame = 0;
    bool asking = false;  // the engine asked for the check's CRC itself
  };

  void PostReply(uint8_t code, std::vector<uint8_t> replyCopy) override {
    Push({true, code, std::move(replyCopy)});
  }
  void PostNoReply(uint8_t code) override { Push({false, code, {}}); }
  void PostStreamPaused(uint32_t nextFrame, bool asking) override {
    Push({true, CMD_PROGRAM, {}, true, nextFrame, asking});
  }

  // The next notification, or nothing once the deadline has passed.
  std::optional<Notification> PopUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!ready_.wait_until(guard, deadline, [this] { return !queue_.empty(); })) return {};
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

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Notification> queue_;
};

}  // namespace velmar
