#pragma once
// One thread running the passes of many engines, each over its own UDP link, instead of a
// worker thread each. Every engine keeps its own rhythm: a pass, then at least the 1 ms pause
// its worker would sleep, then the next pass as soon as its link has a datagram or after the
// link's receive time-out. So each device gets the same frames, tries and pacing as with a
// worker of its own, while the thread sleeps once for all the engines whose pauses end together.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/worker_host.h"
#include "link/udp_link.h"

namespace velmar {

class CSharedWorker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPause{1};  // the worker's sleep between passes

  CSharedWorker();
  ~CSharedWorker();  // stops the thread; every engine must have been detached
  CSharedWorker(const CSharedWorker&) = delete;
  CSharedWorker& operator=(const CSharedWorker&) = delete;

  // A host for one engine whose transport is `link`; both must outlive the host's use. The
  // link's receive then takes only what has arrived: this thread waits on all links at once.
  std::unique_ptr<IWorkerHost> HostFor(CUdpLink& link);

 private:
  class Host;
  struct Entry {
    CLoaderEngine* engine;
    CUdpLink* link;
    Clock::time_point pauseEnd;  // no pass before this
    Clock::time_point idleEnd;   // a pass at this time even when nothing arrived
  };

  void Attach(CLoaderEngine& engine, CUdpLink& link);
  void Detach(CLoaderEngine& engine);
  void Loop();

  std::mutex lock_;  // guards entries_; held through passes, so Detach waits for one to end
  std::vector<Entry> entries_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmar
