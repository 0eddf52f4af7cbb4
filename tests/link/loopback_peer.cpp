#include "loopback_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmar {

LoopbackPeer::LoopbackPeer(const char* address) {
  local_.sin_family = AF_INET;
  local_.sin_port = 0;
  if (inet_pton(AF_INET, address, &local_.sin_addr) != 1 ||
      (ntohl(local_.sin_addr.s_addr) >> 24) != 127)
    return;
  fd_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd_ < 0) return;
  socklen_t length = sizeof local_;
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

LoopbackPeer::~LoopbackPeer() {
  if (fd_ >= 0) close(fd_);
}

uint16_t LoopbackPeer::Port() const {
  return ntohs(local_.sin_port);
}

uint32_t LoopbackPeer::Address() const {
  return local_.sin_addr.s_addr;
}

std::optional<std::vector<uint8_t>> LoopbackPeer::Receive(std::chrono::milliseconds wait,
                                                          sockaddr_in* from) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  std::vector<uint8_t> bytes(2048);
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t n =
      recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = source;
  return bytes;
}

bool LoopbackPeer::SendTo(const sockaddr_in& to, std::span<const uint8_t> bytes) {
  if ((ntohl(to.sin_addr.s_addr) >> 24) != 127) return false;  // loopback only, always
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

}  // namespace velmar
