/*
 * Turns a due time and an idle limit into one bounded poll of the sockets, which each CSimFleet
 * thread repeats between receiving and sending.
 */
#include "tools/sim/sim_wait.h"

#include <algorithm>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace velmar::sim {

int WaitReadableUntil(std::span<PollEntry> entries, std::optional<SimClock::time_point> due,
                      SimClock::duration idle) {
  SimClock::duration left = idle;
  // A due time already past gives a wait of zero, and a distant one is cut to idle, so the caller
  // regains control in time to see a stop request.
  if (due)
    left = std::clamp<SimClock::duration>(*due - SimClock::now(), SimClock::duration{0}, idle);
#ifdef _WIN32
  // Rounding 0.4 ms down would give a zero timeout and a busy loop until the due time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), static_cast<INT>(ms.count()));
#else
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ppoll(entries.data(), static_cast<nfds_t>(entries.size()), &timeout, nullptr);
#endif
}

void TightenTimerSlack() {
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);  // 1 us
#endif
}

}  // namespace velmar::sim
