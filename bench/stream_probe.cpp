// Streams the release to the in-process simulator on loopback through a time-stamping
// transport and takes each program frame's period apart:
//   sleep  - from the send's return to the next pass's receive call (the 1 ms pass sleep),
//   wait   - time spent inside receive calls until the reply was in hand,
//   empty  - passes whose receive gave nothing (each costs up to 10 ms + 1 ms),
//   build  - from the reply in hand to the next frame's send (decode, build, encode).
// Usage: velmar_stream_probe [latency-ms]. Prints "name value" lines.
#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/timing_transport.h"
#include "engine/loader_engine.h"
#include "image/record_table.h"
#include "link/commands.h"
#include "link/udp_link.h"
#include "tools/sim/bootloader_sim.h"

namespace {

using velmar::bench::CTimingTransport;

class WaitingSink final : public velmar::ILoaderSink {
 public:
  void PostReply(uint8_t code, std::vector<uint8_t>) override {
    std::scoped_lock guard(lock_);
    lastReply_ = code;
    changed_.notify_all();
  }
  void PostNoReply(uint8_t code) override {
    std::scoped_lock guard(lock_);
    noReply_ = code;
    changed_.notify_all();
  }
  bool WaitReply(uint8_t code, std::chrono::seconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return lastReply_ == code || noReply_ != 0; }) &&
           lastReply_ == code;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int lastReply_ = 0;
  int noReply_ = 0;
};

class StderrReporter final : public velmar::ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override {
    std::fprintf(stderr, "stream_probe: %.*s\n", static_cast<int>(text.size()), text.data());
  }
};

double Micros(CTimingTransport::Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Breakdown {
  uint64_t frames = 0;
  uint64_t emptyPasses = 0;
  double periodUs = 0, sleepUs = 0, waitUs = 0, emptyUs = 0, buildUs = 0;
};

// Walks the events from one program send to the next, attributing the time between them.
Breakdown Analyse(const std::vector<CTimingTransport::Event>& events) {
  Breakdown b;
  size_t i = 0;
  while (i < events.size() && !events[i].send) ++i;
  while (i < events.size()) {
    const auto& sent = events[i];
    size_t j = i + 1;
    double wait = 0, empty = 0;
    uint64_t emptyPasses = 0;
    const CTimingTransport::Event* reply = nullptr;
    for (; j < events.size() && !events[j].send; ++j) {
      const double inside = Micros(events[j].exit - events[j].enter);
      if (events[j].bytes == 0) {
        empty += inside;
        ++emptyPasses;
      } else {
        wait += inside;
        reply = &events[j];
      }
    }
    if (j >= events.size() || reply == nullptr) break;  // the last frame has no successor
    const auto& next = events[j];
    const double period = Micros(next.enter - sent.enter);
    const double build = Micros(next.enter - reply->exit);
    ++b.frames;
    b.periodUs += period;
    b.waitUs += wait;
    b.emptyUs += empty;
    b.emptyPasses += emptyPasses;
    b.buildUs += build;
    b.sleepUs += period - wait - empty - build;  // the rest: sleeps and loop turns
    i = j;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  velmar::sim::SimOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  options.latencyMs = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 0;
  velmar::sim::CBootloaderSim sim(options);
  if (!sim.Start()) {
    std::fprintf(stderr, "stream_probe: the simulator did not start\n");
    return 1;
  }

  StderrReporter reporter;
  velmar::CUdpLink link(reporter);
  if (!link.Open(sim.Port(), htonl(INADDR_LOOPBACK))) return 1;
  CTimingTransport timing(link, 64 * 1024);
  WaitingSink sink;
  velmar::CLoaderEngine engine(velmar::ReleaseTable(), velmar::SystemClock(), timing);
  engine.StartWorker(&sink);
  engine.LoadImageReader();
  engine.BuildCommand(velmar::CMD_ERASE, 3, 5000);
  if (!sink.WaitReply(velmar::CMD_ERASE, std::chrono::seconds(20))) {
    std::fprintf(stderr, "stream_probe: no erase reply\n");
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  engine.BuildCommand(velmar::CMD_PROGRAM, 3, 500);
  const bool done = sink.WaitReply(velmar::CMD_PROGRAM, std::chrono::seconds(120));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto counters = engine.GetCounters();
  engine.StopWorker();
  sim.Stop();
  if (!done) {
    std::fprintf(stderr, "stream_probe: the stream did not finish\n");
    return 1;
  }

  const Breakdown b = Analyse(timing.Events());
  const double n = static_cast<double>(b.frames);
  std::printf("probe_latency_ms %u\nprobe_program_s %.3f\nprobe_program_frames %llu\n",
              options.latencyMs, seconds, static_cast<unsigned long long>(counters.programFrames));
  std::printf("probe_resends %llu\nprobe_frames_measured %llu\n",
              static_cast<unsigned long long>(counters.resends),
              static_cast<unsigned long long>(b.frames));
  std::printf(
      "probe_period_us %.1f\nprobe_sleep_us %.1f\nprobe_wait_us %.1f\nprobe_build_us %.1f\n",
      b.periodUs / n, b.sleepUs / n, b.waitUs / n, b.buildUs / n);
  std::printf("probe_empty_passes %llu\nprobe_empty_us %.1f\n",
              static_cast<unsigned long long>(b.emptyPasses), b.emptyUs / n);
  return 0;
}
