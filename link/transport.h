#pragma once
// What the engine needs of its link: one datagram out, at most one datagram in.
// CUdpLink implements it; tests substitute a scripted transport.
#include <cstdint>

namespace velmar {

class ITransport {
 public:
  virtual ~ITransport() = default;
  // Waits at most the receive time-out; 0 when nothing (acceptable) arrived.
  virtual uint16_t Receive(uint8_t* buffer, uint16_t size) = 0;
  // One datagram; returns the platform's result, which the engine does not examine.
  virtual int Send(const uint8_t* bytes, uint16_t length) = 0;
};

}  // namespace velmar
