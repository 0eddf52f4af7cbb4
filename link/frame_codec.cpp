/*
 * Builds escaped frames from a staged body and turns received bytes back into a CRC-checked one.
 * The encoder starts afresh at each call, while the decoder resumes where the last bytes left it.
 * A completed frame stops decoding until its owner clears the flag.
 */
#include "link/frame_codec.h"

#include "link/crc16.h"

namespace velmar {

void CFrameEncoder::EncodeFrame(uint16_t count) {
  // At 497 bytes the worst case is 2 * (497 + 2) + 2 = 1000, exactly the transmit buffer.
  if (count == 0 || count > kMaxStagedBody) {
    transmitLength = 0;
    return;
  }
  const uint16_t crc = ComputeCrc16(staging.data(), count);
  staging[count] = static_cast<uint8_t>(crc & 0xFF);
  staging[count + 1] = static_cast<uint8_t>(crc >> 8);

  uint16_t out = 0;
  transmit[out++] = SOH;
  for (uint16_t i = 0; i < count + 2; ++i) {
    const uint8_t b = staging[i];
    if (b == SOH || b == EOT || b == DLE) transmit[out++] = DLE;
    transmit[out++] = b;
  }
  transmit[out++] = EOT;
  transmitLength = out;
}

void CFrameDecoder::DecodeBytes(const uint8_t* bytes, uint16_t count) {
  for (uint16_t i = 0; i < count && frameComplete == 0; ++i) {
    if (receiveIndex >= kReceiveWrap) receiveIndex = 0;
    const uint8_t b = bytes[i];
    auto store = [&] {
      receive[receiveIndex++] = b;
      escape = 0;
    };
    // Tested first, so an escaped 0x04 is stored as data instead of ending the frame.
    if (escape != 0) {
      store();
    } else if (b == SOH) {
      receiveIndex = 0;
    } else if (b == EOT) {
      // A bad or short frame's EOT is ignored: what was stored stays, and later bytes append to it.
      if (receiveIndex >= 3) {
        const uint16_t n = static_cast<uint16_t>(receiveIndex - 2);
        const uint16_t got =
            static_cast<uint16_t>(receive[n] | (static_cast<uint16_t>(receive[n + 1]) << 8));
        if (ComputeCrc16(receive.data(), n) == got) frameComplete = 1;
      }
      if (frameComplete == 0) ++badFrames;
    } else if (b == DLE) {
      escape = 1;
    } else {
      store();
    }
  }
}

}  // namespace velmar
