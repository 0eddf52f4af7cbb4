// The zoo's ways, each on its own: a CRC of fixed time, what comes while the device is busy, a
// CRC of a fixed range or of one range only, the program frame limits, one late CRC answer;
// and the named devices built from them. Times are bounds: a lower that must hold, a generous
// upper.
#include "tools/sim/device_zoo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "image/image_reader.h"
#include "link/commands.h"
#include "tests/sim/sim_test_client.h"
#include "tests/sim/test_records.h"
#include "tests/support/test_support.h"
#include "tools/sim/bootloader_sim.h"
#include "tools/sim/sim_fleet.h"

namespace velmar::sim {
namespace {

using namespace std::chrono_literals;
using test::CSimTestClient;
using test::Data;
using test::Linear;
using test::Payload;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Goes into upper time bounds only, so a 300 ms answer may take up to 1800 ms. Lower bounds get no
// allowance, because a slow machine can only make an answer later.
constexpr auto kSlack = 1500ms;  // a loaded 2-core machine, a sanitizer
// How long silence must last to count as no answer. Each expected silence costs this much test
// time, so the waits for answers that should come use a longer limit instead.
constexpr auto kNoReplyWait = 300ms;

// Port 0 lets the system choose a free port. The tests therefore ask the running simulator for its
// port and never assume a number.
SimOptions Loopback() {
  SimOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  return o;
}

// Start and length go low byte first, so 0x9D000010 is sent as 10 00 00 9D. The last two of the
// ten bytes are the request's CRC field; zero will do, since the tests judge the CRC that comes
// back.
Bytes CrcRequest(CrcRange range) {
  Bytes p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(range.start >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(range.length >> (8 * i)));
  p.push_back(0);
  p.push_back(0);
  return p;
}

// The cast drops part milliseconds, so 299.9 ms counts as 299 and cannot pass a lower bound of
// 300.
std::chrono::milliseconds Since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// Byte 0 of a reply is the command code and the CRC follows low byte first: 34 12 gives 0x1234.
// at() throws on a reply that is too short, where [] would read past its end.
uint16_t CrcOfReply(const Bytes& reply) {
  return static_cast<uint16_t>(reply.at(1) | reply.at(2) << 8);
}

// Sending and receiving are separate steps here, so that a test can put a second request behind
// one still being worked on. Exchange would wait for the first answer and never catch the device
// busy.
class DeviceZoo : public ::testing::Test {
 protected:
  void StartSim(SimOptions options) {
    // Tests with several cases call this once per case. The assignment destroys the simulator of
    // the case before, and only then is the new one started, so counters and flash begin afresh
    // each time.
    sim_ = std::make_unique<CBootloaderSim>(std::move(options));
    ASSERT_TRUE(sim_->Start());
  }
  void Send(uint8_t command, const Bytes& payload = {}) {
    client_.SendCommand(sim_->Port(), command, payload);
  }
  // The default is longer than the latest answer any bound here allows (3 s), so an answer that
  // misses its bound is still received and fails on its time.
  std::optional<Bytes> Reply(std::chrono::milliseconds timeout = 5s) {
    return client_.ReceiveReply(timeout);
  }

  std::unique_ptr<CBootloaderSim> sim_;
  CSimTestClient client_;
};

// Each request is sent once the answer before it came; each answer is timed from its request.
TEST_F(DeviceZoo, CrcAnswersTakeTheirFixedTimeAndOnlyTheNamedOneIsLate) {
  struct Bound {
    std::chrono::milliseconds atLeast, below;
  };
  struct Case {
    const char* name;
    SimOptions options;
    std::vector<CrcRange> requests;
    // Matched by index with requests, so both lists need the same length.
    std::vector<Bound> answers;
  };
  SimOptions fixed = Loopback();
  fixed.crcFixedMs = 300;
  // If this were added to the fixed time or used in its place, the large request would take at
  // least 4 s and break its 1800 ms bound.
  fixed.crcMsPerKib = 10;  // 4 s for 400 KiB, were it not replaced
  SimOptions late = Loopback();
  // Counted from 1: the second CRC request is the late one, and those before and after it must
  // come within a second.
  late.lateCrcAnswer = 2;
  late.lateCrcMs = 1500;
  const CrcRange small{0x9D000000, 16};
  const CrcRange large{0x9D000000, 400 * 1024};
  const Case cases[] = {
      {"fixed time whatever the range",
       fixed,
       {small, large, small},
       {{300ms, 300ms + kSlack}, {300ms, 300ms + kSlack}, {300ms, 300ms + kSlack}}},
      {"the second answer late",
       late,
       {small, small, small},
       {{0ms, 1000ms}, {1500ms, 1500ms + kSlack}, {0ms, 1000ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.options);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      // Taken before the request goes out, so the measured time covers all of the device's delay
      // and the lower bound holds on a slow host too.
      const auto t0 = Clock::now();
      Send(CMD_READ_CRC, CrcRequest(c.requests[i]));
      const auto reply = Reply();
      const auto took = Since(t0);
      ASSERT_TRUE(reply.has_value()) << i;
      EXPECT_EQ((*reply)[0], CMD_READ_CRC) << i;
      EXPECT_GE(took, c.answers[i].atLeast) << i;
      EXPECT_LT(took, c.answers[i].below) << i;
    }
    EXPECT_EQ(sim_->Stats().crcAnswers, c.requests.size());
    // One and not three: the setting names a single answer, and the count starts from zero with
    // each case's new simulator.
    EXPECT_EQ(sim_->Stats().lateCrcAnswers, c.options.lateCrcAnswer > 0 ? 1u : 0u);
  }
}

// A version request sent right behind a frame that keeps the device busy: handled in turn,
// dropped, or (a late answer is held on the way, not worked on) answered at once.
TEST_F(DeviceZoo, WhatComesWhileTheDeviceWorksIsQueuedOrDropped) {
  struct Case {
    const char* name;
    SimOptions options;
    uint8_t work;
    std::vector<uint8_t> replies;  // command codes, in the order they come
    // Measured from before the first request to the last expected reply, so it shows that the work
    // really took its time.
    std::chrono::milliseconds lastAtLeast;
    uint64_t dropped;
  };
  SimOptions crcQueue = Loopback();
  crcQueue.crcFixedMs = 400;
  // Copied after the CRC time is set, so the two cases differ in nothing but the busy mode.
  SimOptions crcDrop = crcQueue;
  crcDrop.busy = BusyMode::kDrop;
  SimOptions writeDrop = Loopback();
  writeDrop.writeMs = 400;
  writeDrop.busy = BusyMode::kDrop;
  SimOptions lateDrop = Loopback();
  // Dropping is on here too, and still the version request must be answered, ahead of the CRC and
  // with nothing counted as dropped. That tells a delayed answer from a working device.
  lateDrop.busy = BusyMode::kDrop;
  lateDrop.lateCrcAnswer = 1;
  lateDrop.lateCrcMs = 800;
  const Case cases[] = {
      {"queued behind a CRC", crcQueue, CMD_READ_CRC, {CMD_READ_CRC, CMD_GET_VERSION}, 400ms, 0},
      {"dropped during a CRC", crcDrop, CMD_READ_CRC, {CMD_READ_CRC}, 400ms, 1},
      {"dropped during a write", writeDrop, CMD_PROGRAM, {CMD_PROGRAM}, 400ms, 1},
      {"a late answer keeps nobody busy",
       lateDrop,
       CMD_READ_CRC,
       {CMD_GET_VERSION, CMD_READ_CRC},
       800ms,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.options);
    const auto t0 = Clock::now();
    // The program frame carries its own base record, so 0x5A lands at the first byte of program
    // flash, where the check at the end of the loop looks for it.
    Send(c.work, c.work == CMD_READ_CRC ? CrcRequest({0x9D000000, 16})
                                        : Payload({Linear(0x1D00), Data(0, {0x5A})}));
    Send(CMD_GET_VERSION);
    for (const uint8_t expected : c.replies) {
      const auto reply = Reply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ((*reply)[0], expected);
    }
    EXPECT_GE(Since(t0), c.lastAtLeast);
    // Begins after the last expected reply, when the work is over, so a dropped request that was
    // merely put off would show up here.
    EXPECT_FALSE(Reply(kNoReplyWait).has_value());
    EXPECT_EQ(sim_->Stats().busyDropped, c.dropped);
    // Free again: the next request is answered.
    const auto version = client_.Exchange(sim_->Port(), CMD_GET_VERSION);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ((*version)[0], CMD_GET_VERSION);
    if (c.work == CMD_PROGRAM) {
      EXPECT_EQ(sim_->ProgramFlash()[0], 0x5A);
    }
  }
}

TEST_F(DeviceZoo, ACrcOfAFixedRangeOrOfOneRangeOnlyAnswersForThatRange) {
  Bytes flash(64);
  // Gives 3, 10, 17 and so on, wrapping past 255 (byte 37 is 6). As 7 is odd, no value repeats
  // within the 64 bytes, so different ranges hold different data.
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7 + 3);
  const CrcRange image{0x9D000000, 32};
  const uint16_t imageCrc = test::ReferenceCrc16(std::span(flash).first(32));
  const uint16_t wholeCrc = test::ReferenceCrc16(flash);
  const uint16_t tailCrc = test::ReferenceCrc16(std::span(flash).subspan(16, 16));
  struct Ask {
    CrcRange range;
    std::optional<uint16_t> answer;  // nothing: no answer
  };
  struct Case {
    const char* name;
    bool fixedRange;  // else only that range
    std::vector<Ask> asks;
    // How many of the four requests named another range: the 64-byte one and the one at 0x10. The
    // request at 0x1D000000 is not among them, as that address differs from 0x9D000000 only in its
    // top bit and counts as the same flash.
    uint64_t ignored, refused;
  };
  const Case cases[] = {
      {"fixed range",
       true,
       {{{0x9D000000, 64}, imageCrc},
        {{0x9D000010, 16}, imageCrc},
        {image, imageCrc},
        {{0x1D000000, 32}, imageCrc}},
       2,
       0},
      {"one range only",
       false,
       {{{0x9D000000, 64}, std::nullopt},
        {{0x9D000010, 16}, std::nullopt},
        {image, imageCrc},
        {{0x1D000000, 32}, imageCrc}},
       0,
       2},
  };
  // Without either, the same requests get the CRCs of the ranges asked.
  ASSERT_NE(imageCrc, wholeCrc);
  // Were these equal, a device that simply answered the range asked would pass the 16-byte request
  // of the fixed range case.
  ASSERT_NE(imageCrc, tailCrc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o = Loopback();
    (c.fixedRange ? o.crcFixedRange : o.crcRangeOnly) = image;
    StartSim(o);
    // Puts the bytes in place directly, so the test depends on no program frames or address bases.
    sim_->WriteFlash(0x9D000000, flash);
    for (const Ask& ask : c.asks) {
      SCOPED_TRACE(ask.range.start);
      Send(CMD_READ_CRC, CrcRequest(ask.range));
      const auto reply = Reply(ask.answer ? 5000ms : kNoReplyWait);
      ASSERT_EQ(reply.has_value(), ask.answer.has_value());
      if (reply) {
        EXPECT_EQ(CrcOfReply(*reply), *ask.answer);
      }
    }
    EXPECT_EQ(sim_->Stats().crcRangeIgnored, c.ignored);
    EXPECT_EQ(sim_->Stats().crcRangeRefused, c.refused);
  }
  // The counterpart with neither setting: the same flash and the same 16-byte request now give the
  // CRC of those 16 bytes, so the answers above came from the settings.
  StartSim(Loopback());
  sim_->WriteFlash(0x9D000000, flash);
  EXPECT_EQ(CrcOfReply(*client_.Exchange(sim_->Port(), CMD_READ_CRC, CrcRequest({0x9D000010, 16}))),
            tailCrc);
}

// Bodies of 232 bytes (11 records of 16 data bytes) and 233 (one with 17), and 12 small records.
TEST_F(DeviceZoo, StrictFramesTakeOnlyWhatTheProtocolDescribesAndEveryOversizeIsCounted) {
  // The first `longer` records get one extra data byte. A record is its data plus 5 bytes (count,
  // two of address, type, sum), so 11 records of 16 make 11 * 21 = 231, and 232 with the command
  // code. Record i is filled with i and placed at 0x100 * i.
  auto records = [](int count, uint8_t dataBytes, int longer) {
    Bytes payload;
    for (int i = 0; i < count; ++i) {
      const auto n = static_cast<uint8_t>(dataBytes + (i < longer ? 1 : 0));
      const Bytes r = Data(static_cast<uint16_t>(0x100 * i), Bytes(n, static_cast<uint8_t>(i)));
      payload.insert(payload.end(), r.begin(), r.end());
    }
    return payload;
  };
  struct Case {
    const char* name;
    Bytes payload;
    // The command code and the payload, without the frame's CRC.
    size_t bodyBytes;
    uint64_t records;
    bool strict;
    bool taken;
  };
  const Case cases[] = {
      {"11 records, 232 bytes", records(11, 16, 0), 232, 11, true, true},
      {"12 records", records(12, 1, 0), 73, 12, true, false},
      {"233 bytes", records(11, 16, 1), 233, 11, true, false},
      {"12 records, not strict", records(12, 1, 0), 73, 12, false, true},
      {"233 bytes, not strict", records(11, 16, 1), 233, 11, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1 + c.payload.size(), c.bodyBytes);
    SimOptions o = Loopback();
    o.strictFrames = c.strict;
    StartSim(o);
    // The base goes in a frame of its own so that the frame under test holds just the counted
    // records. With one record and 8 body bytes it cannot disturb the largest and most figures
    // below.
    ASSERT_EQ(client_.Exchange(sim_->Port(), CMD_PROGRAM, Linear(0x1D00)), Bytes{CMD_PROGRAM});
    Send(CMD_PROGRAM, c.payload);
    const auto reply = Reply(c.taken ? 5000ms : kNoReplyWait);
    EXPECT_EQ(reply.has_value(), c.taken);
    const SimStats s = sim_->Stats();
    // Either limit is enough, and each is crossed alone in the cases: 12 records in only 73 bytes,
    // and 233 bytes in only 11 records. The count goes up whether or not the device is strict.
    const bool oversized = c.bodyBytes > 232 || c.records > 11;
    EXPECT_EQ(s.oversizedFrames, oversized ? 1u : 0u);
    EXPECT_EQ(s.oversizedRefused, c.taken ? 0u : 1u);
    // Holds for refused frames as well: the strict 233-byte case expects 233 here although nothing
    // was written.
    EXPECT_EQ(s.largestProgramBody, c.bodyBytes);
    EXPECT_EQ(s.mostProgramRecords, c.records);
    // Record 1 writes 0x01 at 0x100: written only if the frame was taken.
    EXPECT_EQ(sim_->ProgramFlash()[0x100], c.taken ? 0x01 : 0xFF);
  }
}

// A device that takes one frame at a time: a program frame that comes while the one before it
// is being written is lost whole (neither written nor answered), and one that comes after the
// write is taken. The write is stretched from 0.5 ms so that a loaded machine still sends the
// second frame within it.
TEST_F(DeviceZoo, OneFrameDropsAProgramFrameThatComesDuringAWriteAndTakesTheNext) {
  // An empty range will do, since this test asks for no CRC.
  auto o = ZooOptions("one-frame", CrcRange{}, Loopback());
  ASSERT_TRUE(o.has_value());
  o->writeMs = 300;
  StartSim(*o);
  // Waits for the answer, so that this frame cannot be the one keeping the device busy when the
  // next arrives.
  ASSERT_TRUE(client_.Exchange(sim_->Port(), CMD_PROGRAM, Linear(0x1D00)).has_value());
  // The two frames write to different addresses, so the flash shows which of them was taken.
  Send(CMD_PROGRAM, Payload({Data(0x10, {0x11})}));
  Send(CMD_PROGRAM, Payload({Data(0x20, {0x22})}));
  const auto first = Reply();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Bytes{CMD_PROGRAM});
  // A queued second frame would need a 300 ms write of its own, as long as this wait, so the drop
  // count and the flash below settle that it was lost and not just slow.
  EXPECT_FALSE(Reply(kNoReplyWait).has_value());
  EXPECT_EQ(sim_->Stats().busyDropped, 1u);
  EXPECT_EQ(sim_->ProgramFlash()[0x10], 0x11);
  EXPECT_EQ(sim_->ProgramFlash()[0x20], 0xFF);
  // Sent again once the write is done: taken.
  const auto again = client_.Exchange(sim_->Port(), CMD_PROGRAM, Payload({Data(0x20, {0x22})}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Bytes{CMD_PROGRAM});
  EXPECT_EQ(sim_->ProgramFlash()[0x20], 0x22);
  // Still one: the repeated frame was not dropped.
  EXPECT_EQ(sim_->Stats().busyDropped, 1u);
}

TEST(DeviceZooPresets, EachNamedDeviceSetsItsWaysOverTheOptionsGiven) {
  const CrcRange image{0x9D000100, 0x4000};
  SimOptions base = Loopback();
  // These two values mark what was given. A device that does not set them must hand them back
  // unchanged.
  base.lossIn = 0.05;
  base.crcFixedMs = 50;
  struct Case {
    const char* name;
    // Gets the range as well, so the two range devices can be compared with the one passed in.
    bool (*holds)(const SimOptions&, CrcRange);
  };
  const Case cases[] = {
      {"fixed-crc-300ms",
       [](const SimOptions& o, CrcRange) {
         return o.crcFixedMs == 300 && o.busy == BusyMode::kQueue;
       }},
      {"fixed-crc-1500ms",
       [](const SimOptions& o, CrcRange) {
         return o.crcFixedMs == 1500 && o.busy == BusyMode::kQueue;
       }},
      {"fixed-crc-1000ms-drops",
       [](const SimOptions& o, CrcRange) {
         return o.crcFixedMs == 1000 && o.busy == BusyMode::kDrop;
       }},
      {"crc-ignores-range",
       [](const SimOptions& o, CrcRange r) { return o.crcFixedRange == r && !o.crcRangeOnly; }},
      {"crc-image-range-only",
       [](const SimOptions& o, CrcRange r) { return o.crcRangeOnly == r && !o.crcFixedRange; }},
      {"strict-frames", [](const SimOptions& o, CrcRange) { return o.strictFrames; }},
      {"late-crc",
       [](const SimOptions& o, CrcRange) { return o.lateCrcAnswer == 2 && o.lateCrcMs == 3000; }},
      {"power-save",
       [](const SimOptions& o, CrcRange) { return o.late == 0.03 && o.lateMs == 100; }},
      {"slow",
       [](const SimOptions& o, CrcRange) { return o.crcMsPerKib == 2 && o.writeMs == 0.5; }},
      {"one-frame",
       [](const SimOptions& o, CrcRange) {
         // The CRC cost sets this device apart from "slow", which has the same write time but
         // takes 2 ms per KiB.
         return o.writeMs == 0.5 && o.busy == BusyMode::kDrop && o.crcMsPerKib == 0;
       }},
      {"slow-erase",
       [](const SimOptions& o, CrcRange) { return o.eraseTimeMs == 2000 && o.eraseBusy; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = ZooOptions(c.name, image, base);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(c.holds(*o, image));
    // What the device does not name stays as given.
    EXPECT_EQ(o->lossIn, 0.05);
    EXPECT_EQ(o->port, 0);
    // rfind with position 0 tests for a prefix. The three fixed-crc devices replace the 50 ms
    // given; every other one must keep it.
    if (std::string(c.name).rfind("fixed-crc-", 0) != 0) {
      EXPECT_EQ(o->crcFixedMs, 50);
    }
  }
  EXPECT_FALSE(ZooOptions("no-such-device", image).has_value());
  // "list" is the word that prints the devices, so it must not name one.
  EXPECT_FALSE(ZooOptions("list", image).has_value());

  std::set<std::string_view> names;
  for (const ZooDevice& device : ZooDevices()) {
    // insert reports false for a name already in the set, which catches two devices with one name.
    EXPECT_TRUE(names.insert(device.name).second) << device.name;
    EXPECT_LE(device.summary.size(), 56u) << device.name;  // --zoo list within 80 columns
    // With the summary's 56 this makes 79 at most, one short of the 80 columns.
    EXPECT_LE(device.name.size(), 23u) << device.name;
  }
  // Goes from the cases to the list, so a new device gets its settings checked by a row of its own
  // in cases.
  for (const Case& c : cases) EXPECT_EQ(names.count(c.name), 1u) << c.name;
}

// From a release table: the range its CRC request names, laid out from the table.
TEST_F(DeviceZoo, ARangeDeviceBuiltFromATableAnswersForThatTablesImageRange) {
  const velmar::test::TestRows rows({velmar::test::LinearAddress(0x1D00),
                                     velmar::test::Record(0x00, 0x0010, {1, 2, 3, 4, 5, 6, 7, 8}),
                                     velmar::test::Record(0x01, 0)});
  // Base 0x1D00 and offset 0x0010 make 0x1D000010, which the range gives as 0x9D000010. The eight
  // data bytes are its length, and the end record adds nothing.
  const ImageRange range = ImageRangeOf(rows.Table());
  ASSERT_EQ(range.start, 0x9D000010u);
  ASSERT_EQ(range.length, 8u);
  const auto o = ZooOptions("crc-image-range-only", rows.Table(), Loopback());
  ASSERT_TRUE(o.has_value());
  StartSim(*o);
  // The same bytes as in the table, so the CRC the device works out must equal the one worked out
  // from the table.
  sim_->WriteFlash(0x9D000010, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  // Starts where the image does but covers only half of it: lying inside the range is not enough,
  // the request must match it whole.
  Send(CMD_READ_CRC, CrcRequest({0x9D000010, 4}));
  EXPECT_FALSE(Reply(kNoReplyWait).has_value());
  const auto reply = client_.Exchange(sim_->Port(), CMD_READ_CRC, CrcRequest({range.start, 8}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CrcOfReply(*reply), range.crc);
}

TEST(DeviceZooFleet, TheSummaryAddsUpWhatEveryDeviceRefused) {
  if (velmar::test::UnderWine())
    GTEST_SKIP() << "several loopback addresses cannot share a port under Wine";
  SimOptions o;
  o.port = 0;
  o.strictFrames = true;
  // The request below asks for 32 bytes from the same start, so each device refuses it once.
  o.crcRangeOnly = CrcRange{0x9D000000, 16};
  CSimFleet fleet(o, {"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(fleet.Start());
  Bytes twelve;
  // Twelve records of 6 bytes and the command code make the 73-byte body in the summary, over the
  // limit by record count alone.
  for (uint16_t i = 0; i < 12; ++i) {
    const Bytes r = Data(i, {0x42});
    twelve.insert(twelve.end(), r.begin(), r.end());
  }
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    CSimTestClient client;
    client.SetTarget(address);
    client.SendCommand(fleet.Port(), CMD_PROGRAM, twelve);
    client.SendCommand(fleet.Port(), CMD_READ_CRC, CrcRequest({0x9D000000, 32}));
    // One silence covers both requests, as an answer to either would end it.
    EXPECT_FALSE(client.ReceiveReply(kNoReplyWait).has_value()) << address;
  }
  fleet.Stop();
  const std::string summary = FormatFleetSummary(fleet);
  // Refusals and oversized frames are summed, one from each of two devices. Largest body and most
  // records are the highest of any device, so they stay 73 and 12 and do not become 146 and 24.
  EXPECT_NE(summary.find("  all devices: busy-dropped 0, crc ranges refused 2, late crc answers "
                         "0, oversized frames 2 (refused 2), largest body 73 bytes, most "
                         "records 12\n"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace velmar::sim
