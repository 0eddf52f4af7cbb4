/*
 * Gives POSIX and Winsock sockets one set of calls, with results brought to the same form.
 * Start-up must come before the first socket is created, since Winsock refuses otherwise. No state
 * is kept here; the caller holds each handle until closing it.
 */
#include "link/socket_platform.h"

#include <cerrno>

namespace velmar {

#ifdef _WIN32
void SocketsStartup() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);  // a failed start-up shows as a failed socket creation
}
void SocketsCleanup() {
  WSACleanup();
}
void CloseSocket(SocketHandle s) {
  closesocket(s);
}
bool SetReceiveTimeoutMs(SocketHandle s, uint32_t ms) {
  const DWORD timeout = ms;  // Winsock takes a DWORD of milliseconds
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                    sizeof timeout) == 0;
}
bool WaitReadable(SocketHandle s, int timeoutMs) {
  WSAPOLLFD entry{s, POLLRDNORM, 0};
  return WSAPoll(&entry, 1, timeoutMs) > 0;
}
int SendDatagram(SocketHandle s, const uint8_t* bytes, uint16_t length, const sockaddr_in& to) {
  const int n = sendto(s, reinterpret_cast<const char*>(bytes), length, 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == SOCKET_ERROR ? WSAGetLastError() : 0;
}
#else
void SocketsStartup() {}
void SocketsCleanup() {}
void CloseSocket(SocketHandle s) {
  close(s);
}
bool SetReceiveTimeoutMs(SocketHandle s, uint32_t ms) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; 0 ms means a receive waits without limit.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}
bool WaitReadable(SocketHandle s, int timeoutMs) {
  pollfd entry{s, POLLIN, 0};
  // poll reports errors even unasked; a timeout (0) and a failed call (-1) both give false.
  return poll(&entry, 1, timeoutMs) > 0;
}
int SendDatagram(SocketHandle s, const uint8_t* bytes, uint16_t length, const sockaddr_in& to) {
  const ssize_t n = sendto(s, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // errno is read at once, before another call can overwrite it.
  return n < 0 ? errno : 0;
}
#endif

SocketHandle CreateUdpSocket() {
  return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

}  // namespace velmar
