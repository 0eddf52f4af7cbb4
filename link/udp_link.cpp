#include "link/udp_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmar {
// The causes that say this PC cannot reach the device at all get their own names.
SendError SendErrorOf(int platformError) {
  switch (platformError) {
    case 0:
      return SendError::None;
#ifdef _WIN32
    case WSAENETUNREACH:
      return SendError::NetworkUnreachable;
    case WSAEHOSTUNREACH:
      return SendError::HostUnreachable;
    case WSAEACCES:
      return SendError::NotPermitted;
#else
    case ENETUNREACH:
      return SendError::NetworkUnreachable;
    case EHOSTUNREACH:
      return SendError::HostUnreachable;
    case EPERM:
    case EACCES:
      return SendError::NotPermitted;
#endif
    default:
      return SendError::Other;
  }
}

const char* SendErrorName(SendError cause) {
  switch (cause) {
    case SendError::NetworkUnreachable:
      return "network unreachable";
    case SendError::HostUnreachable:
      return "host unreachable";
    case SendError::NotPermitted:
      return "not permitted";
    case SendError::None:
    case SendError::Other:
      break;
  }
  return "";
}

CUdpLink::CUdpLink(ILinkReporter& reporter, SocketOps ops) : reporter_(reporter), ops_(ops) {}

CUdpLink::~CUdpLink() {
  Close();
}

bool CUdpLink::Open(uint16_t port, uint32_t address) {
  // The new socket is set up without the lock, so no message box is ever shown while it is held.
  SocketsStartup();
  const SocketHandle s = ops_.create();
  if (s == kInvalidSocket) {
    SocketsCleanup();  // undo this open's start-up; nothing else will
    reporter_.ShowError("Socket creation failed!", "Socket Error");
    return false;
  }
  if (!ops_.setReceiveTimeout(s, kReceiveTimeoutMs)) {
    reporter_.ShowError("Failed to set the receive time out!", "");
    CloseSocket(s);
    SocketsCleanup();
    return false;
  }
  std::scoped_lock guard(lock_);
  socket_ = s;
  device_ = {};
  device_.sin_family = AF_INET;
  device_.sin_port = htons(port);
  device_.sin_addr.s_addr = address;
  return true;
}

bool CUdpLink::IsOpen() {
  std::scoped_lock guard(lock_);
  return socket_ != kInvalidSocket;
}

void CUdpLink::Close() {
  std::scoped_lock guard(lock_);
  if (socket_ == kInvalidSocket) return;
  CloseSocket(socket_);
  SocketsCleanup();
  socket_ = kInvalidSocket;
}

void CUdpLink::SetReceiveWait(bool wait) {
  std::scoped_lock guard(lock_);
  receiveWaits_ = wait;
}

SocketHandle CUdpLink::Socket() {
  std::scoped_lock guard(lock_);
  return socket_;
}

uint16_t CUdpLink::Receive(uint8_t* buffer, uint16_t size) {
  return ReceiveWithin(buffer, size, kReceiveTimeoutMs);
}

uint16_t CUdpLink::ReceiveWithin(uint8_t* buffer, uint16_t size, uint32_t maxWaitMs) {
  std::scoped_lock guard(lock_);
  if (socket_ == kInvalidSocket) return 0;
  // A dropped datagram does not end the wait: the call goes on reading, within the same
  // wait, so a stream of foreign datagrams cannot pile up in front of the device's replies.
  using Clock = std::chrono::steady_clock;
  if (!receiveWaits_) {
    // Reads past dropped datagrams as below, within the same bound, but waits for none: the
    // thread that owns this link waits on many at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
    for (;;) {
      const int n = ReceiveOne(buffer, size, false);
      if (n >= 0) return static_cast<uint16_t>(n);
      if (Clock::now() >= deadline) return 0;
    }
  }
  const uint32_t waitMs = std::min(maxWaitMs, kReceiveTimeoutMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // The socket's own time-out is the full wait: a shorter one looks before each read.
  const bool looksFirst = waitMs < kReceiveTimeoutMs;
  for (bool first = true;; first = false) {
    if (looksFirst || !first) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if ((!first && left <= 0) ||
          !WaitReadable(socket_, static_cast<int>(std::max<long long>(left, 0))))
        return 0;
    }
    const int n = ReceiveOne(buffer, size, true);
    if (n > 0) return static_cast<uint16_t>(n);
    if (n == 0) return 0;  // time-out or error
  }
}

// One datagram: its length when it is from the device, fits and is not empty; 0 when none came
// (time-out or error); -1 when one was read and dropped.
int CUdpLink::ReceiveOne(uint8_t* buffer, uint16_t size, bool wait) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
#ifdef _WIN32
  if (!wait && !WaitReadable(socket_, 0)) return 0;
  const int n = recvfrom(socket_, reinterpret_cast<char*>(buffer), size, 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0 && WSAGetLastError() == WSAEMSGSIZE) return -1;  // an over-long datagram, dropped
  if (n < 0) return 0;
#else
  // MSG_TRUNC reports the datagram's real length, so an over-long one is recognised and dropped.
  const ssize_t n = recvfrom(socket_, buffer, size, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return 0;
  if (n > size) return -1;
#endif
  // An empty datagram carries nothing, from whomever: dropped, so a stream of them cannot
  // end every receive before the device's reply is read.
  if (n == 0) return -1;
  // Replies may come from any source port of the device; only the address is checked.
  if (fromLen < static_cast<socklen_t>(sizeof from) || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != device_.sin_addr.s_addr)
    return -1;
  return static_cast<int>(n);
}

SendError CUdpLink::Send(const uint8_t* bytes, uint16_t length) {
  std::scoped_lock guard(lock_);
  if (socket_ == kInvalidSocket) return SendError::Other;
  return SendErrorOf(ops_.sendTo(socket_, bytes, length, device_));
}

}  // namespace velmar
