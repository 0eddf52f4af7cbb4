#pragma once
// What the engine needs of its link: the way to one device opened and closed, one datagram
// out, at most one datagram in. CUdpLink implements it; tests substitute a scripted transport,
// so an engine given one has no socket of its own.
#include <cstdint>

namespace velmar {

// Why a datagram could not be sent. The named causes mean this PC has no way to the device
// (not on its network, or a firewall says no); anything else is Other.
enum class SendError : uint8_t { None, NetworkUnreachable, HostUnreachable, NotPermitted, Other };

// The cause of a send's platform error code (errno, or WSAGetLastError on Windows).
SendError SendErrorOf(int platformError);
// "network unreachable", "host unreachable", "not permitted"; empty for None and Other.
const char* SendErrorName(SendError cause);

class ITransport {
 public:
  virtual ~ITransport() = default;
  // port in host byte order, address in network byte order. False when the way could not be
  // opened; the transport has told the user why.
  virtual bool Open(uint16_t port, uint32_t address) = 0;
  virtual bool IsOpen() = 0;
  virtual void Close() = 0;
  // How long Receive waits at most for a datagram: a pass of the engine's worker lasts this
  // long when nothing comes.
  virtual uint32_t ReceiveTimeoutMs() const = 0;
  // Waits at most the receive time-out; 0 when nothing (acceptable) arrived.
  virtual uint16_t Receive(uint8_t* buffer, uint16_t size) = 0;
  // As Receive, waiting at most maxWaitMs (0: only what has arrived) when that is shorter than
  // the receive time-out. A transport that cannot wait less waits its own time.
  virtual uint16_t ReceiveWithin(uint8_t* buffer, uint16_t size, uint32_t maxWaitMs) {
    (void)maxWaitMs;
    return Receive(buffer, size);
  }
  // One datagram; None when the platform took it, else why not.
  virtual SendError Send(const uint8_t* bytes, uint16_t length) = 0;
};

}  // namespace velmar
