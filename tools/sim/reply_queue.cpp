/*
 * Keeps replies in a heap ordered by due time, where the number Push gives each one settles ties;
 * PopDue drains what NextDue announces.
 */
#include "tools/sim/reply_queue.h"

namespace velmar::sim {

void CReplyQueue::Push(PendingReply reply) {
  reply.order = nextOrder_++;
  queue_.push(std::move(reply));
}

std::optional<SimClock::time_point> CReplyQueue::NextDue() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().due;
}

std::vector<PendingReply> CReplyQueue::PopDue(SimClock::time_point now) {
  std::vector<PendingReply> due;
  while (!queue_.empty() && queue_.top().due <= now) {
    // top() is a const reference, so the reply is copied out before pop() destroys it.
    due.push_back(queue_.top());
    queue_.pop();
  }
  return due;
}

}  // namespace velmar::sim
