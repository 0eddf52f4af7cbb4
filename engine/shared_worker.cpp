#include "engine/shared_worker.h"

#include <algorithm>

#include "engine/loader_engine.h"
#include "link/socket_platform.h"

#ifdef _WIN32
#include <timeapi.h>
#endif

namespace velmar {
namespace {

// The link's own receive time-out: a pass comes this long after the pause even when nothing
// arrived, as a worker's blocking receive gave up after it.
constexpr std::chrono::milliseconds kIdleWait{CUdpLink::kReceiveTimeoutMs};

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
constexpr short kReadable = POLLRDNORM;
#else
using PollEntry = pollfd;
constexpr short kReadable = POLLIN;
#endif

// Until `deadline` or until one of `entries` can be read, whichever comes first.
void WaitUntil(std::vector<PollEntry>& entries, CSharedWorker::Clock::time_point deadline) {
  const auto left = deadline - CSharedWorker::Clock::now();
  const auto leftNs =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 0);
#ifdef _WIN32
  if (entries.empty()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  // Winsock waits in whole milliseconds; rounded up, so no pause ends early.
  WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
          static_cast<INT>((leftNs + 999'999) / 1'000'000));
#else
  const timespec timeout{static_cast<time_t>(leftNs / 1'000'000'000),
                         static_cast<long>(leftNs % 1'000'000'000)};
  ppoll(entries.data(), static_cast<nfds_t>(entries.size()), &timeout, nullptr);
#endif
}

}  // namespace

class CSharedWorker::Host final : public IWorkerHost {
 public:
  Host(CSharedWorker& worker, CUdpLink& link) : worker_(worker), link_(link) {}
  void Attach(CLoaderEngine& engine) override { worker_.Attach(engine, link_); }
  void Detach(CLoaderEngine& engine) override { worker_.Detach(engine); }

 private:
  CSharedWorker& worker_;
  CUdpLink& link_;
};

CSharedWorker::CSharedWorker() {
#ifdef _WIN32
  timeBeginPeriod(1);  // the pauses would otherwise last a whole scheduler tick
#endif
  thread_ = std::thread([this] { Loop(); });
}

CSharedWorker::~CSharedWorker() {
  {
    std::scoped_lock guard(lock_);
    stop_ = true;
  }
  thread_.join();
#ifdef _WIN32
  timeEndPeriod(1);
#endif
}

std::unique_ptr<IWorkerHost> CSharedWorker::HostFor(CUdpLink& link) {
  link.SetReceiveWait(false);
  return std::make_unique<Host>(*this, link);
}

void CSharedWorker::Attach(CLoaderEngine& engine, CUdpLink& link) {
  std::scoped_lock guard(lock_);
  // A new worker's first pass waits out the receive time-out too: nothing can have arrived.
  const Clock::time_point now = Clock::now();
  entries_.push_back({&engine, &link, now, now + kIdleWait});
}

void CSharedWorker::Detach(CLoaderEngine& engine) {
  std::scoped_lock guard(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.engine == &engine; });
}

void CSharedWorker::Loop() {
  std::vector<PollEntry> polled;
  std::unique_lock guard(lock_);
  while (!stop_) {
    // Links whose pause is over are watched; the wait ends at the first pause or idle time out.
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = now + kIdleWait;
    polled.clear();
    for (const Entry& e : entries_) {
      if (e.pauseEnd > now) {
        deadline = std::min(deadline, e.pauseEnd);
        continue;
      }
      deadline = std::min(deadline, e.idleEnd);
      const SocketHandle s = e.link->Socket();
      if (s != kInvalidSocket) polled.push_back({s, kReadable, 0});
    }
    guard.unlock();
    WaitUntil(polled, deadline);
    guard.lock();
    auto readable = [&](SocketHandle s) {
      return std::ranges::any_of(polled,
                                 [&](const PollEntry& p) { return p.fd == s && p.revents != 0; });
    };
    for (Entry& e : entries_) {
      now = Clock::now();
      if (e.pauseEnd > now || (now < e.idleEnd && !readable(e.link->Socket()))) continue;
      e.engine->ServiceReceive();
      e.engine->ServiceTransmit();
      const Clock::time_point passEnd = Clock::now();
      // A command-line engine whose device has earned it waits for the answer at once.
      e.pauseEnd = e.engine->MaySkipPause() ? passEnd : passEnd + kPause;
      // An engine that times its resends may want its next pass before the receive time-out:
      // when a resend falls due, or soon while its owner decides what comes next.
      const std::chrono::milliseconds wait{e.engine->ReceiveWaitMs()};
      e.idleEnd = wait >= kIdleWait ? e.pauseEnd + kIdleWait : std::max(e.pauseEnd, passEnd + wait);
    }
  }
}

}  // namespace velmar
