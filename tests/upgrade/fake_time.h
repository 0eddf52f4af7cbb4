#pragma once
// Fake time for the runner's and the fleet's tests: the clock moves one millisecond per pass of
// an engine's worker, and a pass is made only when the loop that drives the engine waits for
// it. Worker and loop thus take turns as on an idle machine, however slowly this one schedules
// either thread: a worker takes every answer before time moves past it, and the loop has
// handled every notification before the worker goes on. One clock serves one engine.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "link/clock.h"
#include "upgrade/queued_sink.h"
#include "upgrade/upgrade_runner.h"

namespace velmar::test {

// The command line's default flow: checkpoints and timed resends, each earned from the device.
inline RunOptions DefaultFlow() {
  RunOptions options;
  options.checkpointEvery = kDefaultCheckpointEvery;
  options.adaptive = kAdaptiveResend;
  options.earnDepartures = true;
  return options;
}

class PassClock final : public IClock {
 public:
  uint64_t NowMs() override {
    std::scoped_lock guard(lock_);
    return now_;
  }
  // The engine's stop wait: it lets the worker end its pass without leave, so it sees the stop.
  void SleepMs(uint32_t ms) override {
    {
      std::scoped_lock guard(lock_);
      now_ += ms;
      stopping_ = true;
    }
    allowed_.notify_all();
  }
  void PauseBetweenPasses() override {
    std::unique_lock guard(lock_);
    // A second of real time without leave means a test gone wrong: let its worker go on.
    if (allowed_.wait_for(guard, std::chrono::seconds(1),
                          [this] { return until_ > now_ || stopping_; }) &&
        until_ > now_)
      ++now_;
  }
  // How a loop waits: each look lets the worker make one more pass and the clock one more
  // millisecond, so the worker never runs ahead of the loop that handles what it posts.
  LoopTime Time() {
    return {this, [this](uint64_t) {
              {
                std::scoped_lock guard(lock_);
                until_ = now_ + 1;
                stopping_ = false;
              }
              allowed_.notify_all();
              return std::chrono::microseconds(50);
            }};
  }

 private:
  std::mutex lock_;
  std::condition_variable allowed_;
  uint64_t now_ = 1000;
  uint64_t until_ = 0;
  bool stopping_ = false;
};

}  // namespace velmar::test
