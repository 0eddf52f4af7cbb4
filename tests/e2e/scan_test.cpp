// The bootloader scan against simulated devices on loopback addresses.
#include "tools/upgrade/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/socket_platform.h"
#include "tools/sim/sim_fleet.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

using sim::CBootloaderSim;
using sim::CSimFleet;
using sim::SimOptions;

uint32_t Address(const char* text) {
  in_addr parsed{};
  inet_pton(AF_INET, text, &parsed);
  return ntohl(parsed.s_addr);
}

std::vector<std::string> Consecutive(const char* first, size_t count) {
  std::string error;
  return *sim::FleetAddresses({first}, count, error);
}

// The scan asks one port across a whole range, so the simulated devices of a test must share a
// port and differ by address. googletest builds a new fixture for each test, so nothing carries
// over.
class Scan : public ::testing::Test {
 protected:
  // A fleet on the port of the first one started (any free one for the first).
  CSimFleet& Fleet(SimOptions options, const std::vector<std::string>& addresses) {
    // Zero for the first fleet, which lets the system choose. Later fleets ask for that same port
    // on their own addresses, so their addresses must not overlap with those already started.
    options.port = port_;
    fleets_.push_back(std::make_unique<CSimFleet>(options, addresses));
    EXPECT_TRUE(fleets_.back()->Start());
    port_ = fleets_.back()->Port();
    // The reference stays good when more fleets are added: the vector may move its pointers, but
    // the fleets themselves stay where they are.
    return *fleets_.back();
  }
  static ScanRange Range(const char* text) {
    std::string error;
    // Dereferenced unchecked, so use it only with text that parses; refusals are tested through
    // ParseScanRange itself.
    return *ParseScanRange(text, error);
  }

  uint16_t port_ = 0;
  std::vector<std::unique_ptr<CSimFleet>> fleets_;
};

TEST_F(Scan, ListsExactlyTheDevicesThatAnsweredInAddressOrderWithTheirVersions) {
  SimOptions second;
  second.versionMajor = 2;
  second.versionMinor = 7;
  // Started high addresses first: the order listed is the addresses', not the answers'.
  CSimFleet& high = Fleet(second, Consecutive("127.0.0.200", 10));
  CSimFleet& low = Fleet({}, Consecutive("127.0.0.3", 10));
  // Among them, devices whose answers must not count: silent, corrupted, another code.
  SimOptions silent, corrupt, otherCode;
  silent.silent = true;
  corrupt.corrupt = 1;
  otherCode.otherCode = 1;
  CSimFleet& quiet = Fleet(silent, {"127.0.0.100"});
  Fleet(corrupt, {"127.0.0.101"});
  Fleet(otherCode, {"127.0.0.102"});

  ScanFigures figures;
  const auto hits = ScanForBootloaders(Range("127.0.0.0/24"), port_, &figures);

  // Built in address order, low block first, although the high block was started first. 1.4 is the
  // version a simulator answers with by default.
  std::vector<ScanHit> expected;
  for (uint32_t i = 0; i < 10; ++i) expected.push_back({Address("127.0.0.3") + i, 1, 4});
  for (uint32_t i = 0; i < 10; ++i) expected.push_back({Address("127.0.0.200") + i, 2, 7});
  EXPECT_EQ(hits, expected);
  EXPECT_EQ(figures.hostsAsked, 254u);
  // Only the addresses silent after the first try are asked again.
  EXPECT_EQ(figures.datagramsSent, 254u + 234u);
  EXPECT_EQ(low.Device(0).Stats().framesByCommand[CMD_GET_VERSION], 1u);
  EXPECT_EQ(high.Device(9).Stats().framesByCommand[CMD_GET_VERSION], 1u);
  // Two requests reached the silent device, one per try, which shows that it was asked and not
  // merely absent from the list.
  EXPECT_EQ(quiet.Device(0).Stats().framesByCommand[CMD_GET_VERSION], 2u);
  EXPECT_EQ(figures.sendFailures, 0u);
  // Two tries 200 ms apart and the last wait: at least 0.4 s; about a second at most.
  EXPECT_GE(figures.seconds, 0.39);
  EXPECT_LT(figures.seconds, 3.0);
}

TEST_F(Scan, SendsNothingOutsideTheRangeNorToItsNetworkAndBroadcastAddresses) {
  CSimFleet& fleet = Fleet({}, Consecutive("127.0.0.7", 11));  // 127.0.0.7 to 127.0.0.17
  struct Case {
    const char* range;
    std::vector<const char*> asked;
  } cases[] = {
      {"127.0.0.8/29",
       {"127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}},
      {"127.0.0.10/31", {"127.0.0.10", "127.0.0.11"}},
      {"127.0.0.12/32", {"127.0.0.12"}},
      {"127.0.0.12/30", {"127.0.0.13", "127.0.0.14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // The same devices serve each row and their counters keep growing, so a row is judged by the
    // difference from its own start.
    std::vector<uint64_t> before;
    for (size_t i = 0; i < fleet.Size(); ++i) before.push_back(fleet.Device(i).Stats().datagramsIn);
    const auto hits = ScanForBootloaders(Range(c.range), port_);
    std::vector<ScanHit> expected;
    for (const char* address : c.asked) expected.push_back({Address(address), 1, 4});
    EXPECT_EQ(hits, expected);
    for (size_t i = 0; i < fleet.Size(); ++i) {
      const bool asked =
          std::ranges::any_of(c.asked, [&](const char* a) { return fleet.Address(i) == a; });
      EXPECT_EQ(fleet.Device(i).Stats().datagramsIn - before[i], asked ? 1u : 0u)
          << fleet.Address(i);
    }
  }
}

// A hit is recognised by the address it came from, not by the port, so a reply sent from a
// different port still lists the device.
TEST_F(Scan, AcceptsAnswersFromAnotherSourcePortOfTheDevice) {
  SimOptions otherPort;
  otherPort.otherPort = true;
  Fleet(otherPort, {"127.0.0.60"});
  EXPECT_EQ(ScanForBootloaders(Range("127.0.0.60/32"), port_),
            (std::vector<ScanHit>{{Address("127.0.0.60"), 1, 4}}));
}

TEST_F(Scan, WithNoDeviceListsNothingAfterBothTries) {
  // This fleet also gives port_ a real port number; without a started fleet the scan would be
  // given port 0.
  Fleet({}, {"127.0.0.90"});  // just outside the range
  ScanFigures figures;
  EXPECT_TRUE(ScanForBootloaders(Range("127.0.0.80/29"), port_, &figures).empty());
  EXPECT_EQ(figures.hostsAsked, 6u);
  EXPECT_EQ(figures.datagramsSent, 12u);
  // Silence must not end the scan early: the full wait after both tries is still due.
  EXPECT_GE(figures.seconds, 0.39);
}

// A UDP socket bound to `address`:`port` (0: any free port).
SocketHandle BoundSocket(const char* address, uint16_t port) {
  const SocketHandle s = CreateUdpSocket();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(Address(address));
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << address;
  return s;
}

uint16_t PortOf(SocketHandle s) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

void SendVersionReply(SocketHandle from, const sockaddr_in& to, uint8_t major, uint8_t minor) {
  CFrameEncoder encoder;
  encoder.staging[0] = CMD_GET_VERSION;
  encoder.staging[1] = major;
  encoder.staging[2] = minor;
  encoder.EncodeFrame(3);
  EXPECT_EQ(SendDatagram(from, encoder.transmit.data(), encoder.transmitLength, to), 0);
}

// A reply can only answer a request that went out: a well-formed version reply from an
// address of the range the scan has not yet asked is no device found there.
TEST(ScanReplies, AReplyFromAnAddressNotYetAskedIsNotListed) {
  SocketsStartup();
  // The range's first host answers its request; with that answer, its last host sends a reply
  // of its own long before the scan comes to ask it, and never answers.
  const SocketHandle first = BoundSocket("127.0.0.121", 0);
  const uint16_t port = PortOf(first);
  const SocketHandle last = BoundSocket("127.0.0.126", port);
  bool lastAskedBeforeItsReply = false;
  std::thread device([&] {
    if (!WaitReadable(first, 5000)) return;
    uint8_t buffer[64];
    sockaddr_in scanner{};
    socklen_t size = sizeof scanner;
    recvfrom(first, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
             reinterpret_cast<sockaddr*>(&scanner), &size);
    lastAskedBeforeItsReply = WaitReadable(last, 0);
    SendVersionReply(last, scanner, 9, 9);
    SendVersionReply(first, scanner, 1, 4);
  });
  // Six hosts, 100 ms apart: the last is asked half a second after the first.
  std::string error;
  const ScanTiming timing{std::chrono::milliseconds(200), std::chrono::milliseconds(100),
                          std::chrono::milliseconds(200)};
  const auto hits =
      ScanForBootloaders(*ParseScanRange("127.0.0.120/29", error), port, nullptr, timing);
  device.join();
  // The scan did ask the last host, after its unasked reply.
  const bool lastAsked = WaitReadable(last, 0);
  CloseSocket(first);
  CloseSocket(last);
  SocketsCleanup();
  ASSERT_FALSE(lastAskedBeforeItsReply) << "the unasked reply went out after the scan asked";
  EXPECT_TRUE(lastAsked);
  EXPECT_EQ(hits, (std::vector<ScanHit>{{Address("127.0.0.121"), 1, 4}}));
}

}  // namespace
}  // namespace velmar
