#pragma once
// One IPv4 UDP socket to one fixed destination, the device. Not bound, not connected:
// the platform picks the local port at the first send and the device answers there.
// The link lock lets the UI thread close and reopen the link while the worker uses it.
#include <cstdint>
#include <mutex>

#include "link/link_reporter.h"
#include "link/socket_platform.h"
#include "link/transport.h"

namespace velmar {

class CUdpLink final : public ITransport {
 public:
  static constexpr uint32_t kReceiveTimeoutMs = 10;

  explicit CUdpLink(ILinkReporter& reporter, SocketOps ops = {});
  ~CUdpLink() override;
  CUdpLink(const CUdpLink&) = delete;
  CUdpLink& operator=(const CUdpLink&) = delete;

  // Call Open on a closed link only.
  bool Open(uint16_t port, uint32_t address) override;
  bool IsOpen() override;
  void Close() override;

  uint32_t ReceiveTimeoutMs() const override { return kReceiveTimeoutMs; }
  // Waits at most kReceiveTimeoutMs for a datagram from the device; with SetReceiveWait(false)
  // takes only what has arrived, for a thread that waits on many links at once.
  uint16_t Receive(uint8_t* buffer, uint16_t size) override;
  uint16_t ReceiveWithin(uint8_t* buffer, uint16_t size, uint32_t maxWaitMs) override;
  void SetReceiveWait(bool wait);
  // The socket, to wait on; kInvalidSocket while closed.
  SocketHandle Socket();
  // Other on a closed link.
  SendError Send(const uint8_t* bytes, uint16_t length) override;

 private:
  int ReceiveOne(uint8_t* buffer, uint16_t size, bool wait);  // with lock_ held

  ILinkReporter& reporter_;
  SocketOps ops_;
  std::mutex lock_;  // guards socket_ and device_
  SocketHandle socket_ = kInvalidSocket;
  sockaddr_in device_{};
  bool receiveWaits_ = true;
};

}  // namespace velmar
