/*
 * Opens a UDP socket on a loopback address and moves single datagrams through it, with a bounded
 * wait on receipt. If set-up fails the constructor leaves the socket invalid, so callers check
 * Bound() before anything else.
 */
#include "loopback_peer.h"

namespace velmar {

LoopbackPeer::LoopbackPeer(const char* address) {
  // Comes before the early returns, because the destructor runs after those too and calls
  // SocketsCleanup in each case.
  SocketsStartup();
  local_.sin_family = AF_INET;
  local_.sin_port = 0;
  if (inet_pton(AF_INET, address, &local_.sin_addr) != 1 ||
      (ntohl(local_.sin_addr.s_addr) >> 24) != 127)
    return;
  socket_ = CreateUdpSocket();
  if (socket_ == kInvalidSocket) return;
  socklen_t length = sizeof local_;
  // bind gets port 0, and getsockname then writes the port the system picked into local_, where
  // Port() reads it.
  if (bind(socket_, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&local_), &length) != 0) {
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
}

LoopbackPeer::~LoopbackPeer() {
  if (socket_ != kInvalidSocket) CloseSocket(socket_);
  SocketsCleanup();
}

uint16_t LoopbackPeer::Port() const {
  return ntohs(local_.sin_port);
}

uint32_t LoopbackPeer::Address() const {
  return local_.sin_addr.s_addr;
}

std::optional<std::vector<uint8_t>> LoopbackPeer::Receive(std::chrono::milliseconds wait,
                                                          sockaddr_in* from) {
  if (!WaitReadable(socket_, static_cast<int>(wait.count()))) return std::nullopt;
  std::vector<uint8_t> bytes(2048);
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const auto n = recvfrom(socket_, reinterpret_cast<char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0,
                          reinterpret_cast<sockaddr*>(&source), &length);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty vector, which is not the same as no datagram.
  bytes.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = source;
  return bytes;
}

bool LoopbackPeer::SendTo(const sockaddr_in& to, std::span<const uint8_t> bytes) {
  if ((ntohl(to.sin_addr.s_addr) >> 24) != 127) return false;  // loopback only, always
  return sendto(socket_, reinterpret_cast<const char*>(bytes.data()),
                static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<int>(bytes.size());
}

}  // namespace velmar
