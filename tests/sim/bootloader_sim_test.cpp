#include "tools/sim/bootloader_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "link/commands.h"
#include "tests/sim/sim_test_client.h"
#include "tests/sim/test_records.h"

namespace velmar::sim {
namespace {

using namespace std::chrono_literals;
using test::CSimTestClient;
using test::Data;
using test::EndOfFile;
using test::Linear;
using test::Payload;
using test::ReferenceCrc16;
using Bytes = std::vector<uint8_t>;

constexpr auto kNoReplyWait = 300ms;  // the simulator answers in about a millisecond

SimOptions Loopback() {
  SimOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  return o;
}

Bytes CrcRequest(uint32_t start, uint32_t length, uint16_t crc = 0) {
  Bytes p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(start >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(length >> (8 * i)));
  p.push_back(static_cast<uint8_t>(crc));
  p.push_back(static_cast<uint8_t>(crc >> 8));
  return p;
}

class BootloaderSim : public ::testing::Test {
 protected:
  void StartSim(SimOptions options = Loopback()) {
    sim_ = std::make_unique<CBootloaderSim>(std::move(options));
    ASSERT_TRUE(sim_->Start());
    ASSERT_NE(sim_->Port(), 0);
  }
  std::optional<Bytes> Exchange(uint8_t command, const Bytes& payload = {}) {
    return client_.Exchange(sim_->Port(), command, payload);
  }
  void Program(const Bytes& payload) {
    ASSERT_EQ(Exchange(CMD_PROGRAM, payload), Bytes{CMD_PROGRAM});
  }

  std::unique_ptr<CBootloaderSim> sim_;
  CSimTestClient client_;
};

TEST_F(BootloaderSim, AnswersVersionWithTheConfiguredMajorAndMinor) {
  for (const auto& [major, minor] : {std::pair<uint8_t, uint8_t>{1, 4}, {2, 255}}) {
    SimOptions o = Loopback();
    o.versionMajor = major;
    o.versionMinor = minor;
    StartSim(o);
    EXPECT_EQ(Exchange(CMD_GET_VERSION), (Bytes{CMD_GET_VERSION, major, minor}));
    EXPECT_EQ(sim_->Stats().framesByCommand[CMD_GET_VERSION], 1u);
  }
}

TEST_F(BootloaderSim, ProgramsThroughAddressRecordsThatCarryOverFrames) {
  StartSim();
  const Bytes block = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F};
  Program(Payload({Linear(0x1D00), Data(0x0000, {1, 2, 3})}));
  Program(Payload({Data(0x0003, {4, 5})}));  // still under 0x1D00 from the frame before
  Program(Payload({Data(0xFFF8, block)}));   // runs on past the 64 KiB boundary
  Program(Payload({Linear(0x1FC0), Data(0x0002, {0xC0, 0xC1}), EndOfFile()}));

  const Bytes flash = sim_->ProgramFlash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 6), (Bytes{1, 2, 3, 4, 5, 0xFF}));
  EXPECT_EQ(Bytes(flash.begin() + 0xFFF8, flash.begin() + 0x10008), block);
  EXPECT_EQ(flash[0x10008], 0xFF);
  const Bytes config = sim_->ConfigFlash();
  EXPECT_EQ(Bytes(config.begin(), config.begin() + 5), (Bytes{0xFF, 0xFF, 0xC0, 0xC1, 0xFF}));

  const SimStats stats = sim_->Stats();
  EXPECT_EQ(stats.framesByCommand[CMD_PROGRAM], 4u);
  EXPECT_EQ(stats.recordsAccepted, 7u);
  EXPECT_EQ(stats.bytesOutside, 0u);
}

TEST_F(BootloaderSim, TakesTheLargestFrameTheHostSends) {
  StartSim();
  Program(Linear(0x1D00));
  // Eleven records of 16 data bytes: a 231-byte payload, a 234-byte body with its CRC.
  Bytes payload;
  Bytes expected;
  for (uint16_t r = 0; r < 11; ++r) {
    Bytes data(16);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(r * 16 + i);
    expected.insert(expected.end(), data.begin(), data.end());
    const Bytes record = Data(static_cast<uint16_t>(r * 16), data);
    payload.insert(payload.end(), record.begin(), record.end());
  }
  ASSERT_EQ(payload.size(), 231u);
  Program(payload);
  const Bytes flash = sim_->ProgramFlash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 176), expected);
}

TEST_F(BootloaderSim, ProgrammingAndsIntoWhatTheFlashHolds) {
  StartSim();
  Program(Payload({Linear(0x1D00), Data(0x0040, {0xF0, 0x3C})}));
  Program(Payload({Data(0x0040, {0x0F, 0xFF})}));
  const Bytes flash = sim_->ProgramFlash();
  EXPECT_EQ(flash[0x40], 0x00);
  EXPECT_EQ(flash[0x41], 0x3C);
}

TEST_F(BootloaderSim, EraseClearsProgramFlashAndTheAddressBases) {
  StartSim();
  Program(Payload({Linear(0x1D00), Data(0x0000, {0x00, 0x00})}));
  EXPECT_EQ(Exchange(CMD_ERASE), Bytes{CMD_ERASE});
  const Bytes flash = sim_->ProgramFlash();
  EXPECT_TRUE(std::ranges::all_of(flash, [](uint8_t b) { return b == 0xFF; }));

  // Without a new 04 record the data now lands at 0x00000000, outside the flash.
  Program(Payload({Data(0x0000, {0x12})}));
  EXPECT_EQ(sim_->ProgramFlash()[0], 0xFF);
  EXPECT_EQ(sim_->Stats().bytesOutside, 1u);
}

TEST_F(BootloaderSim, AnswersEraseOnlyAfterTheEraseTime) {
  SimOptions o = Loopback();
  o.eraseTimeMs = 200;
  StartSim(o);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(CMD_ERASE), Bytes{CMD_ERASE});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

// An erase that keeps the device busy: a request sent right behind it waits its turn, where
// an erase that only answers late leaves the device free to answer it first.
TEST_F(BootloaderSim, ABusyEraseHoldsWhatComesBehindIt) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy);
    SimOptions o = Loopback();
    o.eraseTimeMs = 300;
    o.eraseBusy = busy;
    StartSim(o);
    client_.SendCommand(sim_->Port(), CMD_ERASE);
    client_.SendCommand(sim_->Port(), CMD_GET_VERSION);
    const auto first = client_.ReceiveReply(1500ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)[0], busy ? CMD_ERASE : CMD_GET_VERSION);
    const auto second = client_.ReceiveReply(1500ms);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)[0], busy ? CMD_GET_VERSION : CMD_ERASE);
    sim_->Stop();
  }
}

TEST_F(BootloaderSim, AnswersReadCrcWithTheCrcOfItsFlashLowByteFirst) {
  StartSim();
  const Bytes data = {0x10, 0x01, 0x04, 0xAB, 0xCD, 0xEF, 0x42};
  Program(Payload({Linear(0x1D00), Data(0x0001, data)}));
  Program(Payload({Data(0xFFFE, data)}));

  struct Case {
    uint32_t start;
    uint32_t length;
  };
  const Case cases[] = {
      {0x9D000000, 8},        // the data, rounded down to 4 as the host does
      {0x9D000000, 0x20000},  // the data, gaps and the record across 64 KiB
      {0x9D4FFFFC, 8},        // half past the end of program flash
      {0x9D000000, 0},
  };
  const Bytes flash = sim_->ProgramFlash();
  for (const Case& c : cases) {
    Bytes expected;
    for (uint32_t i = 0; i < c.length; ++i) {
      const uint32_t offset = c.start - 0x9D000000 + i;
      expected.push_back(offset < flash.size() ? flash[offset] : 0xFF);
    }
    const uint16_t crc = ReferenceCrc16(expected);
    EXPECT_EQ(Exchange(CMD_READ_CRC, CrcRequest(c.start, c.length)),
              (Bytes{CMD_READ_CRC, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}))
        << std::hex << c.start << " +" << c.length;
  }
  EXPECT_EQ(flash[1], 0x10);  // the data did land, so the CRCs above cover more than 0xFF
}

TEST_F(BootloaderSim, LeavesAFrameWithABrokenRecordUnansweredAndUnapplied) {
  StartSim();
  auto badSum = Data(0x0010, {1, 2});
  badSum.back() ^= 0xFF;
  const Bytes truncated = {0x04, 0x00, 0x20, 0x00, 0x01};
  for (const Bytes& broken : {badSum, truncated}) {
    Bytes payload = Payload({Linear(0x1D00), Data(0x0000, {0x00})});
    payload.insert(payload.end(), broken.begin(), broken.end());
    client_.SendCommand(sim_->Port(), CMD_PROGRAM, payload);
    EXPECT_FALSE(client_.ReceiveReply(kNoReplyWait).has_value());
  }
  const SimStats stats = sim_->Stats();
  EXPECT_EQ(stats.badRecords, 2u);
  EXPECT_EQ(stats.recordsAccepted, 0u);
  EXPECT_EQ(sim_->ProgramFlash()[0], 0xFF);
  // The good records of the refused frame were not applied: no base was left behind.
  Program(Payload({Data(0x0000, {0x00})}));
  EXPECT_EQ(sim_->ProgramFlash()[0], 0xFF);
}

TEST_F(BootloaderSim, PlacesAResendWhereTheFirstCopyWent) {
  StartSim();
  Program(Payload({Linear(0x1D00)}));
  // The 04 record in the middle must not shift the resend's first record.
  const Bytes frame = Payload({Data(0x0000, {0xA5}), Linear(0x1D01), Data(0x0000, {0x5A})});
  Program(frame);
  Program(frame);
  const Bytes flash = sim_->ProgramFlash();
  EXPECT_EQ(flash[0x00000], 0xA5);
  EXPECT_EQ(flash[0x10000], 0x5A);
  EXPECT_EQ(sim_->Stats().duplicatesSeen, 1u);
  // The stream goes on under the bases the resend left.
  Program(Payload({Data(0x0001, {0x77})}));
  EXPECT_EQ(sim_->ProgramFlash()[0x10001], 0x77);
}

// What velmar-upgrade --checkpoint and --resume take for granted of a device: it answers a CRC
// request between program frames, a base record may open any frame, a frame written again
// leaves the same bytes, and flash no frame wrote reads 0xFF after an erase.
TEST_F(BootloaderSim, BehavesAsCheckpointsAndResumesAssume) {
  StartSim();
  ASSERT_EQ(Exchange(CMD_ERASE), Bytes{CMD_ERASE});
  const Bytes frame0 = Payload({Linear(0x1D00), Data(0xFFF0, {1, 2, 3, 4}), Linear(0x1D01)});
  const Bytes frame1 = Payload({Data(0x0000, {5, 6, 7, 8}), Data(0x0004, {9, 10})});
  const Bytes frame2 = Payload({Data(0x0006, {11, 12})});
  auto crcOf = [this](uint32_t start, uint32_t length) {
    const auto reply = Exchange(CMD_READ_CRC, CrcRequest(start, length));
    return reply && reply->size() == 3 ? std::optional<uint16_t>((*reply)[1] | (*reply)[2] << 8)
                                       : std::nullopt;
  };
  auto flashCrc = [this](uint32_t offset, uint32_t length) {
    const Bytes flash = sim_->ProgramFlash();
    return ReferenceCrc16(std::span(flash).subspan(offset, length));
  };
  constexpr uint32_t kStart = 0x9D00FFF0, kLength = 0x20;
  Program(frame0);
  Program(frame1);
  EXPECT_EQ(crcOf(kStart, kLength), flashCrc(0xFFF0, kLength));  // between frames
  const Bytes afterTwo = sim_->ProgramFlash();
  // The stream jumps back to frame 1: it opens with the base in force there, and the bytes it
  // writes again are the ones already there.
  Bytes again = Linear(0x1D01);
  again.insert(again.end(), frame1.begin(), frame1.end());
  Program(again);
  EXPECT_EQ(sim_->ProgramFlash(), afterTwo);
  // A frame that opens with another base lands under that base.
  Program(Payload({Linear(0x1D00), Data(0xFFF0, {1, 2, 3, 4})}));
  EXPECT_EQ(sim_->ProgramFlash(), afterTwo);
  // And the stream goes on under the base the last frame left: 0x1D00.
  Program(Payload({Linear(0x1D01)}));
  Program(frame2);
  const Bytes flash = sim_->ProgramFlash();
  EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.begin() + 0x10008),
            (Bytes{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(crcOf(kStart, kLength), flashCrc(0xFFF0, kLength));
  // Past the written frames the flash reads erased.
  const Bytes erased(0x100, 0xFF);
  EXPECT_EQ(crcOf(0x9D010008, 0x100), ReferenceCrc16(erased));
}

TEST_F(BootloaderSim, CountsAndAnswersRunApp) {
  StartSim();
  EXPECT_FALSE(sim_->AppStarted());
  EXPECT_EQ(Exchange(CMD_RUN_APP), Bytes{CMD_RUN_APP});
  EXPECT_TRUE(sim_->WaitForAppStarted(2s));
  EXPECT_TRUE(sim_->AppStarted());
  EXPECT_EQ(sim_->Stats().runAppCount, 1u);
}

TEST_F(BootloaderSim, CountsUnknownCodesAndAnswersNothing) {
  StartSim();
  for (uint8_t code : {0, 6, 0x7F}) {
    client_.SendCommand(sim_->Port(), code, Bytes{1, 2});
    EXPECT_FALSE(client_.ReceiveReply(kNoReplyWait).has_value()) << int{code};
  }
  const SimStats stats = sim_->Stats();
  EXPECT_EQ(stats.framesByCommand[0], 3u);
  EXPECT_EQ(stats.repliesSent, 0u);
}

TEST_F(BootloaderSim, DecodesAFrameSpanningDatagramsAndCountsABadOne) {
  StartSim();
  const Bytes frame = CSimTestClient::Encode(CMD_GET_VERSION, {});  // 01 10 01 21 10 10 04
  ASSERT_EQ(frame.size(), 7u);
  client_.SendRaw(sim_->Port(), std::span(frame).first(2));  // ends between DLE and its byte
  client_.SendRaw(sim_->Port(), std::span(frame).subspan(2, 3));
  client_.SendRaw(sim_->Port(), std::span(frame).subspan(5));
  EXPECT_EQ(client_.ReceiveReply(2s), (Bytes{CMD_GET_VERSION, 1, 4}));

  Bytes broken = frame;
  broken[3] ^= 0x01;  // the CRC's low byte
  client_.SendRaw(sim_->Port(), broken);
  EXPECT_FALSE(client_.ReceiveReply(kNoReplyWait).has_value());
  const SimStats stats = sim_->Stats();
  EXPECT_EQ(stats.badFrames, 1u);
  EXPECT_EQ(stats.datagramsIn, 4u);
}

TEST_F(BootloaderSim, DumpsWhatWasProgrammedAsIntelHexThatReadsBackTheSame) {
  const std::string path = ::testing::TempDir() + "velmar_sim_dump.hex";
  std::remove(path.c_str());
  SimOptions o = Loopback();
  o.dumpPath = path;
  StartSim(o);

  std::map<uint32_t, uint8_t> programmed;
  auto program = [&](uint32_t base, uint16_t address, const Bytes& data) {
    Program(Payload({Linear(static_cast<uint16_t>(base >> 16)), Data(address, data)}));
    for (size_t i = 0; i < data.size(); ++i) programmed[base + address + i] = data[i];
  };
  Bytes seventeen(17);
  for (size_t i = 0; i < seventeen.size(); ++i) seventeen[i] = static_cast<uint8_t>(0xE0 + i);
  program(0x1D000000, 0x0003, seventeen);                    // unaligned, longer than one line
  program(0x1D000000, 0xFFF9, {1, 2, 3, 4, 5, 6, 7, 8, 9});  // across 64 KiB
  program(0x1D000000, 0x0100, {0xFF, 0x00});                 // a programmed 0xFF is still data
  program(0x1FC00000, 0xFFFC, {0x11, 0x22, 0x33, 0x44});

  EXPECT_EQ(Exchange(CMD_RUN_APP), Bytes{CMD_RUN_APP});
  ASSERT_TRUE(sim_->WaitForAppStarted(2s));
  std::stringstream file;
  file << std::ifstream(path).rdbuf();
  const auto reread = test::ReadIntelHex(file.str());
  ASSERT_TRUE(reread.has_value()) << file.str();
  EXPECT_EQ(*reread, programmed);
  EXPECT_EQ(file.str(), sim_->DumpText());

  // Stop() writes it again, with what came after the run-app.
  Program(Payload({Data(0x0000, {0x5A})}));
  programmed[0x1FC00000] = 0x5A;
  sim_->Stop();
  std::stringstream again;
  again << std::ifstream(path).rdbuf();
  EXPECT_EQ(test::ReadIntelHex(again.str()), programmed);
}

TEST_F(BootloaderSim, StartFailsOnABadOrBusyAddress) {
  StartSim();
  SimOptions busy = Loopback();
  busy.port = sim_->Port();
  EXPECT_FALSE(CBootloaderSim(busy).Start());
  SimOptions bad = Loopback();
  bad.bindAddress = "127.0.0.300";
  EXPECT_FALSE(CBootloaderSim(bad).Start());
  // The running one is unaffected.
  EXPECT_EQ(Exchange(CMD_GET_VERSION), (Bytes{CMD_GET_VERSION, 1, 4}));
}

}  // namespace
}  // namespace velmar::sim
