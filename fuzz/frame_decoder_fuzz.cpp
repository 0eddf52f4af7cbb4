// Feeds the reply decoder byte streams cut into datagrams at fuzzer-chosen points and checks
// it against a plain model of the decoding rules, call by call. A second mode encodes a body,
// cuts its frame anywhere and demands it comes back whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/crc16.h"
#include "link/frame_codec.h"

namespace {

using velmar::CFrameDecoder;
using velmar::CFrameEncoder;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The decoding rules written out independently; returns how many bytes were consumed.
size_t ModelDecode(CFrameDecoder& d, const uint8_t* bytes, size_t count) {
  size_t used = 0;
  while (d.frameComplete == 0 && used < count) {
    if (d.receiveIndex >= velmar::kReceiveWrap) d.receiveIndex = 0;
    const uint8_t b = bytes[used++];
    if (d.escape != 0 || (b != velmar::SOH && b != velmar::EOT && b != velmar::DLE)) {
      d.receive[d.receiveIndex++] = b;
      d.escape = 0;
    } else if (b == velmar::SOH) {
      d.receiveIndex = 0;
    } else if (b == velmar::DLE) {
      d.escape = 1;
    } else if (d.receiveIndex >= 3) {
      const uint16_t n = d.receiveIndex;
      const uint16_t stored = static_cast<uint16_t>(d.receive[n - 2] | d.receive[n - 1] << 8);
      if (velmar::ComputeCrc16(d.receive.data(), n - 2u) == stored) d.frameComplete = 1;
    }
  }
  return used;
}

bool SameState(const CFrameDecoder& a, const CFrameDecoder& b) {
  return a.receiveIndex == b.receiveIndex && a.frameComplete == b.frameComplete &&
         a.escape == b.escape && a.receive == b.receive;
}

void CheckStream(FuzzedDataProvider& in) {
  CFrameDecoder decoder;
  CFrameDecoder model;
  while (in.remaining_bytes() > 0) {
    const auto cut = in.ConsumeIntegralInRange<uint16_t>(0, 300);
    const std::vector<uint8_t> datagram = in.ConsumeBytes<uint8_t>(cut);
    const auto count = static_cast<uint16_t>(datagram.size());
    decoder.DecodeBytes(datagram.data(), count);
    const size_t used = ModelDecode(model, datagram.data(), count);
    Require(SameState(decoder, model));
    Require(decoder.receiveIndex <= velmar::kReceiveWrap);
    if (decoder.frameComplete != 0) {
      const auto body = decoder.Body();
      Require(body.size() >= 3 && body.size() <= 252);
      const uint16_t stored =
          static_cast<uint16_t>(body[body.size() - 2] | body[body.size() - 1] << 8);
      Require(velmar::ComputeCrc16(body.data(), static_cast<uint32_t>(body.size() - 2)) == stored);
      // A completed frame consumes nothing more until its owner clears the flag.
      const CFrameDecoder before = decoder;
      decoder.DecodeBytes(datagram.data() + used, static_cast<uint16_t>(count - used));
      Require(SameState(decoder, before));
      decoder.frameComplete = 0;  // what the engine does once it handled the reply
      model.frameComplete = 0;
    }
  }
}

void CheckRoundTrip(FuzzedDataProvider& in) {
  const auto count = in.ConsumeIntegralInRange<uint16_t>(1, 250);
  CFrameEncoder encoder;
  const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(count);
  if (body.empty()) return;
  std::memcpy(encoder.staging.data(), body.data(), body.size());
  encoder.EncodeFrame(static_cast<uint16_t>(body.size()));
  const auto frame = encoder.Frame();
  Require(!frame.empty());
  CFrameDecoder decoder;
  size_t at = 0;
  while (at < frame.size() && decoder.frameComplete == 0) {
    const auto piece = in.ConsumeIntegralInRange<size_t>(1, frame.size() - at);
    decoder.DecodeBytes(frame.data() + at, static_cast<uint16_t>(piece));
    at += piece;
  }
  Require(decoder.frameComplete == 1);
  Require(at == frame.size());
  Require(decoder.receiveIndex == body.size() + 2);
  Require(std::memcmp(decoder.receive.data(), body.data(), body.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    CheckRoundTrip(in);
  } else {
    CheckStream(in);
  }
  return 0;
}
