#pragma once
// A plain UDP socket bound to a loopback address on a port the system picks: the far end
// of a link under test (the device, or a stranger on another address).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/socket_platform.h"

namespace velmar {

class LoopbackPeer {
 public:
  // address must be a 127.x.y.z address; nothing here ever leaves the machine.
  explicit LoopbackPeer(const char* address);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool Bound() const { return socket_ != kInvalidSocket; }
  SocketHandle Descriptor() const { return socket_; }
  uint16_t Port() const;     // host byte order
  uint32_t Address() const;  // network byte order
  const sockaddr_in& Local() const { return local_; }

  // One datagram, or nothing if none arrives within the wait.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait,
                                              sockaddr_in* from = nullptr);
  bool SendTo(const sockaddr_in& to, std::span<const uint8_t> bytes);

 private:
  SocketHandle socket_ = kInvalidSocket;
  sockaddr_in local_{};
};

}  // namespace velmar
