#pragma once
// Byte level of the bootloader protocol, the same both ways:
//   SOH, escaped body (command byte, payload, CRC low, CRC high), EOT.
// Body bytes equal to SOH, EOT or DLE are preceded by DLE. There is no length field.
// Both halves work in fixed buffers and allocate nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace velmar {

inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t DLE = 0x10;

inline constexpr uint16_t kStagingSize = 1000;
inline constexpr uint16_t kTransmitSize = 1000;
inline constexpr uint16_t kReceiveSize = 256;
// Only receive positions 0..252 are ever written: a body of 253 bytes wraps before its EOT.
inline constexpr uint16_t kReceiveWrap = 253;
// The largest staged body whose frame fits the transmit buffer even if every byte is escaped.
inline constexpr uint16_t kMaxStagedBody = 497;

// Transmit side: the staged body (command byte at 0, payload behind it, room for the CRC)
// and the one frame built from it.
struct CFrameEncoder {
  std::array<uint8_t, kStagingSize> staging{};
  std::array<uint8_t, kTransmitSize> transmit{};
  uint16_t transmitLength = 0;

  // Appends the CRC of staging[0..count) behind it and encodes the whole as one frame.
  // A body too large for the transmit buffer gives no frame (transmitLength 0).
  void EncodeFrame(uint16_t count);
  std::span<const uint8_t> Frame() const { return {transmit.data(), transmitLength}; }
};

// Receive side. The state carries over from call to call, so a frame may span datagrams.
struct CFrameDecoder {
  std::array<uint8_t, kReceiveSize> receive{};  // unescaped body of the frame being received
  uint16_t receiveIndex = 0;  // body bytes stored since the last SOH; kept after completion
  uint8_t frameComplete = 0;  // set here, cleared only by the owner once it handled the frame
  uint8_t escape = 0;      // survives calls, frames and connections; only a stored byte clears it
  uint32_t badFrames = 0;  // EOTs that ended no good frame (short, or a CRC that differs)

  // Consumes bytes until they run out or a frame with a good CRC completes; the bytes
  // after a completed frame in the same call are not consumed.
  void DecodeBytes(const uint8_t* bytes, uint16_t count);

  // The completed body: command byte, payload, CRC low, CRC high.
  std::span<const uint8_t> Body() const { return {receive.data(), receiveIndex}; }

  // The completed body once, clearing the frame-complete flag; nothing if no frame completed.
  std::optional<std::span<const uint8_t>> TakeFrame() {
    if (frameComplete == 0) return std::nullopt;
    frameComplete = 0;
    return Body();
  }
};

}  // namespace velmar
