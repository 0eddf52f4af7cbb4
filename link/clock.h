#pragma once
// The engine's millisecond tick and its one long wait. The tick is 64 bits and monotonic, so
// a resend time never wraps; injected so tests can drive time pass by pass and skip waits.
#include <chrono>
#include <cstdint>
#include <thread>

namespace velmar {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual uint64_t NowMs() = 0;
  // Holds the calling thread this long (the engine's stop wait).
  virtual void SleepMs(uint32_t ms) = 0;
  // The engine's worker rests 1 ms between passes. A test's clock may move its time on instead,
  // so a run's tries and waits pass in microseconds.
  virtual void PauseBetweenPasses() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

class CSteadyClock final : public IClock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace velmar

namespace velmar {
// The program's one real clock.
inline IClock& SystemClock() {
  static CSteadyClock clock;
  return clock;
}
}  // namespace velmar
