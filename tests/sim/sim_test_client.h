#pragma once
// A host on 127.0.0.1 for the simulator tests: plain socket, the program's own frame codec.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/frame_codec.h"
#include "link/socket_platform.h"

namespace velmar::sim::test {

struct Datagram {
  std::vector<uint8_t> bytes;
  uint16_t sourcePort = 0;
  uint32_t sourceAddress = 0;  // host byte order
};

class CSimTestClient {
 public:
  CSimTestClient();
  ~CSimTestClient();
  CSimTestClient(const CSimTestClient&) = delete;
  CSimTestClient& operator=(const CSimTestClient&) = delete;

  // Where the sends go from now on; 127.0.0.1 until set. Loopback addresses only.
  void SetTarget(const char* address);
  void SendRaw(uint16_t port, std::span<const uint8_t> bytes);
  void SendCommand(uint16_t port, uint8_t command, std::span<const uint8_t> payload = {});
  std::optional<Datagram> ReceiveDatagram(std::chrono::milliseconds timeout);
  // Every datagram that arrives until none has come for quietFor.
  std::vector<Datagram> ReceiveAll(std::chrono::milliseconds quietFor);
  // Decodes incoming datagrams until a frame completes: its command byte and payload.
  std::optional<std::vector<uint8_t>> ReceiveReply(std::chrono::milliseconds timeout);
  std::optional<std::vector<uint8_t>> Exchange(
      uint16_t port, uint8_t command, std::span<const uint8_t> payload = {},
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // The frame the program would send for this command and payload.
  static std::vector<uint8_t> Encode(uint8_t command, std::span<const uint8_t> payload);

 private:
  SocketHandle socket_ = kInvalidSocket;
  CFrameDecoder decoder_;
  uint32_t target_ = INADDR_LOOPBACK;  // host byte order
};

}  // namespace velmar::sim::test
