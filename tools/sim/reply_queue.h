#pragma once
// Replies waiting for their send time. Latency must not hold up receiving, so the serving
// loop queues each reply with its due time and sends whatever is due between receives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "link/socket_platform.h"

namespace velmar::sim {

using SimClock = std::chrono::steady_clock;

struct PendingReply {
  SimClock::time_point due;
  uint64_t order = 0;  // ties keep the order of queueing
  std::vector<uint8_t> bytes;
  sockaddr_in destination{};
  bool fromOtherPort = false;
};

class CReplyQueue {
 public:
  void Push(PendingReply reply);
  std::optional<SimClock::time_point> NextDue() const;
  // Removes and returns every reply due at or before now, earliest first.
  std::vector<PendingReply> PopDue(SimClock::time_point now);
  bool Empty() const { return queue_.empty(); }

 private:
  struct Later {
    bool operator()(const PendingReply& a, const PendingReply& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };
  std::priority_queue<PendingReply, std::vector<PendingReply>, Later> queue_;
  uint64_t nextOrder_ = 0;
};

}  // namespace velmar::sim
