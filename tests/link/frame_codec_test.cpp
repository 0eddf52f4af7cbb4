/*
 * Tests both ends of the framing: the encoder turns a staged body into SOH, body, CRC and EOT with
 * a DLE before each control value inside, and the decoder undoes this however the bytes are split
 * into calls. Most tests build a frame with Encode, pass it through Feed and compare Received with
 * WithCrc, as the decoder keeps the two CRC bytes in its body. The decoder carries its index,
 * pending escape and completion flag from one call to the next. The remaining tests therefore put
 * it into an awkward state first and then check what the next bytes do.
 */
#include "link/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "link/crc16.h"

namespace velmar {
namespace {

using Bytes = std::vector<uint8_t>;

// Stages body (command byte and payload) and returns the frame built from it.
Bytes Encode(const Bytes& body) {
  // The body must fit the staging buffer, since the copy below has no bound of its own.
  CFrameEncoder encoder;
  std::copy(body.begin(), body.end(), encoder.staging.begin());
  encoder.EncodeFrame(static_cast<uint16_t>(body.size()));
  const auto frame = encoder.Frame();
  return {frame.begin(), frame.end()};
}

// Appends the CRC low byte first, the order on the wire: for {0x05} the CRC is 0x50A5, which gives
// 05 A5 50.
Bytes WithCrc(Bytes body) {
  const uint16_t crc = ComputeCrc16(body);
  body.push_back(static_cast<uint8_t>(crc & 0xFF));
  body.push_back(static_cast<uint8_t>(crc >> 8));
  return body;
}

void Feed(CFrameDecoder& decoder, const Bytes& bytes) {
  // The count is 16 bits wide, so a stream given here must stay below 65536 bytes.
  decoder.DecodeBytes(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// Also works before a frame is complete, and then shows the bytes stored so far.
Bytes Received(const CFrameDecoder& decoder) {
  const auto body = decoder.Body();
  return {body.begin(), body.end()};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Control values are common in real payloads (addresses, lengths), so a third of the bytes are.
Bytes BiasedRandomBody(std::mt19937& rng, size_t count) {
  static constexpr uint8_t kControls[] = {SOH, EOT, DLE};
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> control(0, 2);
  std::bernoulli_distribution pickControl(1.0 / 3);
  Bytes body(count);
  for (uint8_t& b : body)
    b = pickControl(rng) ? kControls[control(rng)] : static_cast<uint8_t>(any(rng));
  return body;
}

// Compares the whole receive buffer and not just the body, so a stray write behind the index shows
// up too.
void ExpectSameState(const CFrameDecoder& actual, const CFrameDecoder& expected) {
  EXPECT_EQ(actual.receive, expected.receive);
  EXPECT_EQ(actual.receiveIndex, expected.receiveIndex);
  EXPECT_EQ(actual.frameComplete, expected.frameComplete);
  EXPECT_EQ(actual.escape, expected.escape);
}

// The first case escapes twice: command 0x01 becomes 10 01, and its CRC 0x1021, sent as 21 10,
// becomes 21 10 10.
TEST(EncodeFrame, GivesTheKnownFrames) {
  struct Case {
    Bytes body;
    Bytes frame;
  };
  const Case cases[] = {
      {{0x01}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
      {{0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
      {{0x05}, {0x01, 0x05, 0xA5, 0x50, 0x04}},
      {{0x04}, {0x01, 0x10, 0x04, 0x84, 0x40, 0x04}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.body), c.frame) << "command " << int{c.body[0]};
}

TEST(EncodeFrame, FitsTheLargestBodyEvenWhenEveryByteIsEscaped) {
  const Bytes body(kMaxStagedBody, DLE);
  const Bytes frame = Encode(body);
  const Bytes full = WithCrc(body);
  const auto escapes = std::count_if(full.begin(), full.end(),
                                     [](uint8_t b) { return b == SOH || b == EOT || b == DLE; });
  // One extra byte for each escaped value, in body or CRC, plus SOH and EOT. The known frame for
  // {0x01} follows the same sum: 3 + 2 + 2 = 7 bytes.
  ASSERT_EQ(frame.size(), full.size() + static_cast<size_t>(escapes) + 2);
  EXPECT_LE(frame.size(), size_t{kTransmitSize});
  EXPECT_EQ(frame.front(), SOH);
  EXPECT_EQ(frame.back(), EOT);
}

TEST(EncodeFrame, GivesNoFrameForAnEmptyOrOversizeBody) {
  for (const uint16_t count :
       {uint16_t{0}, uint16_t{kMaxStagedBody + 1}, uint16_t{kStagingSize}, uint16_t{0xFFFF}}) {
    CFrameEncoder encoder;
    // A good frame comes first, so a length of 0 afterwards proves that the refused call dropped
    // the old frame.
    encoder.staging[0] = 0x02;
    encoder.EncodeFrame(1);
    ASSERT_EQ(encoder.transmitLength, 5);
    encoder.EncodeFrame(count);
    EXPECT_EQ(encoder.transmitLength, 0) << "count " << count;
  }
}

TEST(DecodeBytes, RoundTripsEncodedBodiesFedInOneCall) {
  std::mt19937 rng(7);
  // 250 staged bytes and two CRC bytes make 252, the longest body that still completes.
  for (size_t count = 1; count <= 250; ++count) {
    const Bytes body = BiasedRandomBody(rng, count);
    CFrameDecoder decoder;
    Feed(decoder, Encode(body));
    ASSERT_EQ(decoder.frameComplete, 1) << "count " << count;
    EXPECT_EQ(decoder.receiveIndex, count + 2);
    EXPECT_EQ(Received(decoder), WithCrc(body));
    EXPECT_EQ(decoder.escape, 0);
  }
}

TEST(DecodeBytes, RoundTripsEncodedBodiesSplitAnywhereIntoTwoCalls) {
  std::mt19937 rng(11);
  int splitsAfterDle = 0;
  for (size_t count = 1; count <= 250; ++count) {
    const Bytes body = BiasedRandomBody(rng, count);
    const Bytes frame = Encode(body);
    const Bytes expected = WithCrc(body);
    // Both ends are included, so one of the two calls may get no bytes at all.
    for (size_t at = 0; at <= frame.size(); ++at) {
      CFrameDecoder decoder;
      Feed(decoder, Bytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(at)));
      // EOT is the last byte, so the first call can complete the frame only if it got all of it.
      ASSERT_EQ(decoder.frameComplete, at == frame.size() ? 1 : 0);
      // Here the first call ended on the DLE of a pair, and the flag must carry the escape into
      // the second call.
      if (decoder.escape != 0) ++splitsAfterDle;
      Feed(decoder, Bytes(frame.begin() + static_cast<ptrdiff_t>(at), frame.end()));
      ASSERT_EQ(decoder.frameComplete, 1) << "count " << count << ", split at " << at;
      ASSERT_EQ(decoder.receiveIndex, count + 2);
      ASSERT_EQ(Received(decoder), expected);
    }
  }
  EXPECT_GT(splitsAfterDle, 1000);  // the data did exercise a DLE at the end of a call
}

TEST(DecodeBytes, CompletesAt252BodyBytesAndNeverAt253) {
  struct Case {
    size_t staged;
    bool completes;
  };
  // With the CRC these are 252 and 253 body bytes, the two sides of the limit.
  for (const Case c : {Case{250, true}, Case{251, false}}) {
    const Bytes body(c.staged, 0x55);
    CFrameDecoder decoder;
    Feed(decoder, Encode(body));
    EXPECT_EQ(decoder.frameComplete, c.completes ? 1 : 0) << "staged " << c.staged;
    if (c.completes) {
      EXPECT_EQ(Received(decoder), WithCrc(body));
    }
  }
}

TEST(DecodeBytes, WrapsAfter253BytesAndChecksOnlyWhatCameSince) {
  const Bytes body = {0x03, 0x10, 0x20};
  Bytes frame = Encode(body);
  frame.erase(frame.begin());  // the body's own bytes must count from the wrap, not from an SOH
  CFrameDecoder decoder;
  // The filler brings the index exactly to the wrap point, so the first byte of the body goes to
  // position 0 and the CRC covers that body alone.
  Feed(decoder, Concat({{SOH}, Bytes(kReceiveWrap, 0x55), frame}));
  ASSERT_EQ(decoder.frameComplete, 1);
  EXPECT_EQ(Received(decoder), WithCrc(body));
  // Positions past the wrap point are never written, however long the stream.
  EXPECT_TRUE(std::all_of(decoder.receive.begin() + kReceiveWrap, decoder.receive.end(),
                          [](uint8_t b) { return b == 0; }));
}

TEST(DecodeBytes, CompletesTheGoodFrameAfterAnyLeadIn) {
  const Bytes good = Encode({0x01, 0x02, 0x00});
  // The escaped command takes positions 1 and 2, so the payload starts at 3. This guards the index
  // changed below.
  ASSERT_EQ(good[3], 0x02);
  Bytes badCrc = good;
  // 0x42 is no control value, so the framing stays intact and only the CRC check can fail.
  badCrc[3] = 0x42;  // a payload byte changed, so the CRC no longer matches
  struct Case {
    const char* name;
    Bytes leadIn;
  };
  const Case cases[] = {
      {"frame with a wrong CRC", badCrc},
      {"unfinished frame", {SOH, 0x03, 0x22, 0x33, 0x44}},
      {"bytes before any SOH", {0x42, 0x00, EOT, 0x43}},
      {"SOH EOT", {SOH, EOT}},
  };
  for (const Case& c : cases) {
    CFrameDecoder decoder;
    Feed(decoder, Concat({c.leadIn, good}));
    EXPECT_EQ(decoder.frameComplete, 1) << c.name;
    EXPECT_EQ(Received(decoder), WithCrc({0x01, 0x02, 0x00})) << c.name;
  }
}

// Three bytes are the least a frame can hold: a command and its two CRC bytes. The decoder keeps
// what it has stored and goes on.
TEST(DecodeBytes, IgnoresAnEotBehindFewerThanThreeBodyBytes) {
  struct Case {
    Bytes stream;
    Bytes kept;
  };
  const Case cases[] = {
      {{SOH, EOT}, {}},
      {{SOH, 0x61, EOT}, {0x61}},
      {{SOH, 0x61, 0x62, EOT}, {0x61, 0x62}},
      {{SOH, 0x00, EOT}, {0x00}},
      {{SOH, 0x00, 0x00, EOT}, {0x00, 0x00}},  // would pass as the CRC of no bytes
  };
  for (const Case& c : cases) {
    CFrameDecoder decoder;
    Feed(decoder, c.stream);
    EXPECT_EQ(decoder.frameComplete, 0) << "kept " << c.kept.size();
    EXPECT_EQ(Received(decoder), c.kept);
  }
}

// The owner takes a completed body once; an EOT that ends no good frame is counted, so the
// simulator can report it without reading the decoder's state.
TEST(DecodeBytes, HandsACompletedBodyOverOnceAndCountsEotsThatEndNoFrame) {
  const Bytes body = WithCrc({0x02, 0x21});  // no byte here needs escaping
  Bytes bad = body;
  // The body is 02 21 21 52; flipping the lowest bit of the last byte gives 53, which needs no
  // escape either.
  bad.back() ^= 1;
  CFrameDecoder decoder;
  Bytes stream = {SOH};
  stream.insert(stream.end(), bad.begin(), bad.end());
  // The wrong CRC and the lone 0x61 make two bad frames. The last SOH opens the good frame, whose
  // remaining bytes come in the next call.
  stream.insert(stream.end(), {EOT, SOH, 0x61, EOT, SOH});
  Feed(decoder, stream);
  EXPECT_EQ(decoder.badFrames, 2u);
  EXPECT_FALSE(decoder.TakeFrame());

  Bytes good = body;
  good.push_back(EOT);
  Feed(decoder, good);
  const auto taken = decoder.TakeFrame();
  ASSERT_TRUE(taken);
  EXPECT_EQ(Bytes(taken->begin(), taken->end()), body);
  EXPECT_FALSE(decoder.TakeFrame()) << "taken once";
  EXPECT_EQ(decoder.badFrames, 2u);
}

TEST(DecodeBytes, KeepsTheBytesBeforeAnIgnoredEotAndAppendsTheRest) {
  // The body is 02 42 20; the early EOT falls behind 02 or behind 02 42.
  const Bytes body = WithCrc({0x02});
  for (size_t before = 1; before < 3; ++before) {
    CFrameDecoder decoder;
    Bytes stream = {SOH};
    stream.insert(stream.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(before));
    stream.push_back(EOT);
    stream.insert(stream.end(), body.begin() + static_cast<ptrdiff_t>(before), body.end());
    stream.push_back(EOT);
    Feed(decoder, stream);
    EXPECT_EQ(decoder.frameComplete, 1) << "EOT after " << before;
    EXPECT_EQ(Received(decoder), body);
  }
}

TEST(DecodeBytes, StoresTheByteBehindADleAndDropsTheDle) {
  CFrameDecoder decoder;
  Feed(decoder, {SOH, DLE, 0x41, 0x42});
  EXPECT_EQ(Received(decoder), (Bytes{0x41, 0x42}));
  EXPECT_EQ(decoder.escape, 0);
}

TEST(DecodeBytes, StoresAnSohAsDataWhenTheLastCallEndedWithADle) {
  const Bytes good = Encode({0x05});
  CFrameDecoder decoder;
  // The trailing DLE stays pending, so the SOH that opens the next call is stored as data and does
  // not restart the body.
  Feed(decoder, {SOH, 0x61, DLE});
  EXPECT_EQ(decoder.escape, 1);
  Feed(decoder, good);
  // The frame is appended to the stale bytes, so its CRC check fails; the next copy recovers.
  EXPECT_EQ(decoder.frameComplete, 0);
  EXPECT_EQ(Received(decoder), Concat({{0x61, SOH}, WithCrc({0x05})}));
  Feed(decoder, good);
  EXPECT_EQ(decoder.frameComplete, 1);
  EXPECT_EQ(Received(decoder), WithCrc({0x05}));
}

TEST(DecodeBytes, LeavesTheBytesBehindACompleteFrameUnconsumed) {
  CFrameDecoder decoder;
  // Each trailing byte would leave a trace if read: DLE sets the escape flag, and SOH would start
  // a new body.
  Feed(decoder, Concat({Encode({0x04, 0x12, 0x34}), {DLE, SOH, 0x77, EOT}}));
  ASSERT_EQ(decoder.frameComplete, 1);
  EXPECT_EQ(Received(decoder), WithCrc({0x04, 0x12, 0x34}));
  EXPECT_EQ(decoder.escape, 0);
}

TEST(DecodeBytes, ChangesNothingWhileAFrameIsComplete) {
  CFrameDecoder decoder;
  Feed(decoder, Encode({0x01, 0x02, 0x00}));
  ASSERT_EQ(decoder.frameComplete, 1);
  // The copy is taken while the frame is complete, before the bytes that must be ignored.
  const CFrameDecoder before = decoder;
  Feed(decoder, Concat({{DLE}, Encode({0x02})}));
  ExpectSameState(decoder, before);
}

TEST(DecodeBytes, ChangesNothingForACountOfZero) {
  CFrameDecoder fresh;
  CFrameDecoder escapePending;
  Feed(escapePending, {SOH, 0x33, DLE});
  CFrameDecoder atWrap;  // a zero count must not even wrap the index
  Feed(atWrap, Concat({{SOH}, Bytes(kReceiveWrap, 0x66)}));
  ASSERT_EQ(atWrap.receiveIndex, kReceiveWrap);
  for (CFrameDecoder* decoder : {&fresh, &escapePending, &atWrap}) {
    const CFrameDecoder before = *decoder;
    // A real SOH lies behind the pointer, so reading it despite the zero count would restart the
    // body or clear the pending escape.
    const uint8_t soh = SOH;
    decoder->DecodeBytes(&soh, 0);
    ExpectSameState(*decoder, before);
  }
}

}  // namespace
}  // namespace velmar
