/*
 * Forwards each send and receive to the wrapped transport and logs one event with the clock read
 * just before and just after the call.
 */
#include "bench/timing_transport.h"

namespace velmar::bench {

CTimingTransport::CTimingTransport(ITransport& inner, size_t expectedEvents) : inner_(inner) {
  events_.reserve(expectedEvents);
}

uint16_t CTimingTransport::Receive(uint8_t* buffer, uint16_t size) {
  const auto enter = Clock::now();
  const uint16_t n = inner_.Receive(buffer, size);
  events_.push_back({false, enter, Clock::now(), n});
  return n;
}

SendError CTimingTransport::Send(const uint8_t* bytes, uint16_t length) {
  const auto enter = Clock::now();
  const SendError result = inner_.Send(bytes, length);
  // The length is the one asked for, logged even when the send failed.
  events_.push_back({true, enter, Clock::now(), length});
  return result;
}

}  // namespace velmar::bench
