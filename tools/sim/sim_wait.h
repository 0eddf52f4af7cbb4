#pragma once
// The serving loops' one wait: until a socket has something to read or the next answer is due.
// A device that writes a frame in half a millisecond must answer then, not at the next whole
// millisecond, so the wait is held to the due time itself, without spinning while idle.
#include <chrono>
#include <optional>
#include <span>

#include "link/socket_platform.h"
#include "tools/sim/reply_queue.h"

namespace velmar::sim {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
inline constexpr short kReadable = POLLRDNORM;
#else
using PollEntry = pollfd;
inline constexpr short kReadable = POLLIN;
#endif

// Waits until one of `entries` is readable, `due` has come or `idle` has passed, whichever is
// first; `due` may be past. Returns how many entries are readable (their revents set), 0 when
// the time ran out. Where the platform waits in whole milliseconds only (Winsock), a due time
// is rounded up: an answer may leave late there, never early.
int WaitReadableUntil(std::span<PollEntry> entries, std::optional<SimClock::time_point> due,
                      SimClock::duration idle);

// Asks the platform to wake this thread at the time it asked for rather than up to 50 us after,
// where it has such a setting (Linux's timer slack). Called by each serving thread.
void TightenTimerSlack();

}  // namespace velmar::sim
