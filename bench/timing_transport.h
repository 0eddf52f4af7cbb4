#pragma once
// A transport that passes everything to another one and time-stamps each call, so that a
// stream's frame period can be taken apart: sleep, wait for the reply, build of the next frame.
// Calls come from the worker thread only; read Events() after the worker has stopped.
#include <chrono>
#include <cstdint>
#include <vector>

#include "link/transport.h"

namespace velmar::bench {

class CTimingTransport final : public ITransport {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    bool send;  // false: a Receive call
    Clock::time_point enter, exit;
    uint16_t bytes;  // sent, or received (0: nothing within the time-out)
  };

  CTimingTransport(ITransport& inner, size_t expectedEvents);
  // Opening and closing are not timed: the stream's sends and receives are.
  bool Open(uint16_t port, uint32_t address) override { return inner_.Open(port, address); }
  bool IsOpen() override { return inner_.IsOpen(); }
  void Close() override { inner_.Close(); }
  uint32_t ReceiveTimeoutMs() const override { return inner_.ReceiveTimeoutMs(); }
  uint16_t Receive(uint8_t* buffer, uint16_t size) override;
  SendError Send(const uint8_t* bytes, uint16_t length) override;
  const std::vector<Event>& Events() const { return events_; }

 private:
  ITransport& inner_;
  std::vector<Event> events_;  // reserved up front: no allocation while streaming
};

}  // namespace velmar::bench
