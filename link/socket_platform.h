#pragma once
// The few socket calls this program makes, the same on POSIX and on Winsock 2.2.
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmar {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kInvalidSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// Winsock needs a start-up per user and one clean-up each; elsewhere these do nothing.
void SocketsStartup();
void SocketsCleanup();
void CloseSocket(SocketHandle s);
bool SetReceiveTimeoutMs(SocketHandle s, uint32_t ms);
SocketHandle CreateUdpSocket();
// True when s has something to read within timeoutMs (0: only what is already queued). A
// pending error counts too, so the read that follows clears it instead of waiting on it again.
bool WaitReadable(SocketHandle s, int timeoutMs);

// One datagram to `to`: 0 when the platform took it, else its error code (errno, or
// WSAGetLastError() under Winsock).
int SendDatagram(SocketHandle s, const uint8_t* bytes, uint16_t length, const sockaddr_in& to);

// The calls a link makes to set up its socket and to send, replaceable so tests can make
// them fail.
struct SocketOps {
  SocketHandle (*create)() = CreateUdpSocket;
  bool (*setReceiveTimeout)(SocketHandle, uint32_t ms) = SetReceiveTimeoutMs;
  int (*sendTo)(SocketHandle, const uint8_t*, uint16_t, const sockaddr_in&) = SendDatagram;
};

}  // namespace velmar
