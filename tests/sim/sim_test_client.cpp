/*
 * Sends frames to a simulator from one loopback UDP socket and turns what comes back into raw
 * datagrams or decoded replies. SendCommand encodes a frame and passes it to SendRaw, which aims
 * at target_; ReceiveReply feeds datagrams to decoder_ until a frame completes, and Exchange runs
 * the two in turn. The decoder belongs to the client, so its state carries over between calls.
 */
#include "tests/sim/sim_test_client.h"

#include <algorithm>
#include <cstdlib>

namespace velmar::sim::test {

CSimTestClient::CSimTestClient() {
  // Startup has to come before the first socket call; the destructor undoes both in reverse order.
  SocketsStartup();
  socket_ = CreateUdpSocket();
  // Bound to loopback so nothing can ever leave the machine from here.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one and clients can coexist.
  bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

CSimTestClient::~CSimTestClient() {
  CloseSocket(socket_);
  SocketsCleanup();
}

void CSimTestClient::SetTarget(const char* address) {
  in_addr parsed{};
  inet_pton(AF_INET, address, &parsed);
  target_ = ntohl(parsed.s_addr);
  if ((target_ >> 24) != 127) std::abort();  // never anything but loopback from a test
}

void CSimTestClient::SendRaw(uint16_t port, std::span<const uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target_);
  to.sin_port = htons(port);
  sendto(socket_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> CSimTestClient::Encode(uint8_t command, std::span<const uint8_t> payload) {
  CFrameEncoder encoder;
  encoder.staging[0] = command;
  // The payload must fit in staging behind the command byte.
  std::ranges::copy(payload, encoder.staging.begin() + 1);
  encoder.EncodeFrame(static_cast<uint16_t>(1 + payload.size()));
  return {encoder.Frame().begin(), encoder.Frame().end()};
}

void CSimTestClient::SendCommand(uint16_t port, uint8_t command, std::span<const uint8_t> payload) {
  SendRaw(port, Encode(command, payload));
}

std::optional<Datagram> CSimTestClient::ReceiveDatagram(std::chrono::milliseconds timeout) {
  if (!WaitReadable(socket_, static_cast<int>(timeout.count()))) return std::nullopt;
  Datagram d;
  d.bytes.resize(2048);
  sockaddr_in from{};
  socklen_t size = sizeof from;
  const auto n =
      recvfrom(socket_, reinterpret_cast<char*>(d.bytes.data()), static_cast<int>(d.bytes.size()),
               0, reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) return std::nullopt;
  // Cut to the received size; an empty datagram still counts as received.
  d.bytes.resize(static_cast<size_t>(n));
  d.sourcePort = ntohs(from.sin_port);
  d.sourceAddress = ntohl(from.sin_addr.s_addr);
  return d;
}

std::vector<Datagram> CSimTestClient::ReceiveAll(std::chrono::milliseconds quietFor) {
  // Each arrival restarts the quiet period, so there is no overall limit.
  std::vector<Datagram> all;
  while (auto d = ReceiveDatagram(quietFor)) all.push_back(std::move(*d));
  return all;
}

std::optional<std::vector<uint8_t>> CSimTestClient::ReceiveReply(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto d = ReceiveDatagram(left);
    if (!d) return std::nullopt;
    decoder_.DecodeBytes(d->bytes.data(), static_cast<uint16_t>(d->bytes.size()));
    if (decoder_.frameComplete != 0) {
      // Cleared by hand, or the next datagram would look complete even with only part of a frame.
      decoder_.frameComplete = 0;
      const auto body = decoder_.Body();
      // The last two body bytes are the CRC.
      return std::vector<uint8_t>(body.begin(), body.end() - 2);
    }
  }
}

std::optional<std::vector<uint8_t>> CSimTestClient::Exchange(uint16_t port, uint8_t command,
                                                             std::span<const uint8_t> payload,
                                                             std::chrono::milliseconds timeout) {
  SendCommand(port, command, payload);
  // Takes the next completed frame whatever its command, so callers check the first byte.
  return ReceiveReply(timeout);
}

}  // namespace velmar::sim::test
