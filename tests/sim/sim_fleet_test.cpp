// Several simulated devices in one process: their addresses, their own flash, counters and
// faults, one shared port, and the summary.
#include "tools/sim/sim_fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "link/commands.h"
#include "tests/sim/sim_test_client.h"
#include "tests/sim/test_records.h"
#include "tests/support/test_support.h"

namespace velmar::sim {
namespace {

using namespace std::chrono_literals;
using test::CSimTestClient;
using test::Data;
using test::Linear;
using test::Payload;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Port 0 leaves the choice to the system; the fleet then uses the chosen port for all its devices,
// and tests read it from fleet.Port().
SimOptions Ephemeral() {
  SimOptions o;
  o.port = 0;
  return o;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, before any sockets are opened.
#define SKIP_UNDER_WINE()                                                 \
  if (velmar::test::UnderWine())                                          \
  GTEST_SKIP() << "several loopback addresses cannot share a port under " \
                  "Wine"

uint32_t HostOrder(const char* address) {
  in_addr parsed{};
  inet_pton(AF_INET, address, &parsed);
  return ntohl(parsed.s_addr);
}

TEST(FleetAddresses, RunsOfConsecutiveLoopbackAddressesOrARefusal) {
  struct Case {
    Strings starts;
    // Devices per start address, not in total: two starts with a count of 2 make four addresses,
    // and two starts with 513 make 1026, over the limit of 1024.
    size_t count;
    Strings addresses;    // empty: refused
    std::string refusal;  // part of the message
  } cases[] = {
      {{"127.0.0.1"}, 1, {"127.0.0.1"}, ""},
      {{"127.0.0.254"}, 3, {"127.0.0.254", "127.0.0.255", "127.0.1.0"}, ""},
      {{"127.0.0.1", "127.0.5.9"}, 2, {"127.0.0.1", "127.0.0.2", "127.0.5.9", "127.0.5.10"}, ""},
      {{"127.255.255.254"}, 2, {"127.255.255.254", "127.255.255.255"}, ""},
      {{"127.1.0.0"}, 1024, {}, ""},  // the largest fleet; its addresses are checked below
      // One device may listen anywhere, as before there were fleets.
      {{"0.0.0.0"}, 1, {"0.0.0.0"}, ""},
      {{"127.255.255.255"}, 2, {}, "leave 127.0.0.0/8"},
      {{"126.255.255.255"}, 2, {}, "leave 127.0.0.0/8"},
      {{"10.0.0.1"}, 2, {}, "leave 127.0.0.0/8"},
      {{"127.0.0.1", "10.0.0.1"}, 1, {}, "leave 127.0.0.0/8"},
      {{"127.0.0.1"}, 0, {}, "from 1 to 1024"},
      {{"127.0.0.1"}, 1025, {}, "from 1 to 1024"},
      {{"127.0.0.1", "127.0.8.1"}, 513, {}, "from 1 to 1024"},
      {{"127.0.0.1", "127.0.0.3"}, 3, {}, "127.0.0.3 twice"},
      {{"127.0.0"}, 2, {}, "not an IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts[0] + " x" + std::to_string(c.count));
    std::string error;
    const auto addresses = FleetAddresses(c.starts, c.count, error);
    // A row with refusal text must fail with that text in its message; a row without it must
    // succeed.
    if (!c.refusal.empty()) {
      EXPECT_FALSE(addresses.has_value());
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(addresses.has_value()) << error;
    if (c.count == 1024) {
      ASSERT_EQ(addresses->size(), 1024u);
      EXPECT_EQ(addresses->back(), "127.1.3.255");
    } else {
      EXPECT_EQ(*addresses, c.addresses);
    }
  }
}

TEST(FleetAddresses, DumpPathsGetTheAddressBeforeTheExtension) {
  // The extension starts at the last dot of the file name alone: a dot in a directory such as
  // run.1 does not count, nor does one that begins the name, as in .hidden.
  const std::pair<std::string, std::string> cases[] = {
      {"flash.hex", "flash-127.0.0.2.hex"},
      {"out/run.1/flash.hex", "out/run.1/flash-127.0.0.2.hex"},
      {"out/run.1/flash", "out/run.1/flash-127.0.0.2"},
      {"flash", "flash-127.0.0.2"},
      {".hidden", ".hidden-127.0.0.2"},
      {"a.b.hex", "a.b-127.0.0.2.hex"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(DevicePath(path, "127.0.0.2"), expected);
}

TEST(SimFleet, EachDeviceAnswersAtItsOwnAddressWithItsOwnFlash) {
  SKIP_UNDER_WINE();
  // Served by one thread, or shared out among several.
  for (const size_t threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    CSimFleet fleet(Ephemeral(), {"127.0.0.11", "127.0.0.12", "127.0.0.13"}, threads);
    ASSERT_TRUE(fleet.Start());
    ASSERT_NE(fleet.Port(), 0);
    for (size_t i = 0; i < fleet.Size(); ++i) EXPECT_EQ(fleet.Device(i).Port(), fleet.Port());

    CSimTestClient client;
    client.SetTarget("127.0.0.12");
    ASSERT_EQ(client.Exchange(fleet.Port(), CMD_ERASE), Bytes{CMD_ERASE});
    ASSERT_EQ(client.Exchange(fleet.Port(), CMD_PROGRAM,
                              Payload({Linear(0x1D00), Data(0x0010, {0xA1, 0xB2, 0xC3})})),
              Bytes{CMD_PROGRAM});
    // Exchange gives back only the frame's content, so this request is sent and received by hand
    // to see which address the reply came from.
    client.SendCommand(fleet.Port(), CMD_GET_VERSION);
    const auto reply = client.ReceiveDatagram(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->sourceAddress, HostOrder("127.0.0.12"));

    const Bytes programmed = fleet.Device(1).ProgramFlash();
    // Linear base 0x1D00 and offset 0x0010 make 0x1D000010, which is index 0x10 from the start of
    // program flash.
    EXPECT_EQ(Bytes(programmed.begin() + 0x10, programmed.begin() + 0x13),
              (Bytes{0xA1, 0xB2, 0xC3}));
    // The three frames are the erase, the program and the version request.
    EXPECT_EQ(fleet.Device(1).Stats().GoodFrames(), 3u);
    // Has to run before the loop below sends to these two devices, as their datagram counters must
    // still be zero.
    for (const size_t other : {size_t{0}, size_t{2}}) {
      SCOPED_TRACE(fleet.Address(other));
      const Bytes flash = fleet.Device(other).ProgramFlash();
      EXPECT_TRUE(std::ranges::all_of(flash, [](uint8_t b) { return b == 0xFF; }));
      EXPECT_EQ(fleet.Device(other).Stats().datagramsIn, 0u);
    }
    // Every device answers, whichever thread serves it.
    for (const char* address : {"127.0.0.11", "127.0.0.13"}) {
      client.SetTarget(address);
      EXPECT_EQ(client.Exchange(fleet.Port(), CMD_GET_VERSION), (Bytes{CMD_GET_VERSION, 1, 4}))
          << address;
    }
  }
}

// Which of `requests` version replies came corrupted, as a string: x corrupted, . intact,
// - missing.
std::string FaultPattern(CSimTestClient& client, uint16_t port, int requests) {
  const Bytes intact = CSimTestClient::Encode(CMD_GET_VERSION, Bytes{1, 4});
  std::string pattern;
  for (int i = 0; i < requests; ++i) {
    client.SendCommand(port, CMD_GET_VERSION);
    const auto reply = client.ReceiveDatagram(2s);
    // Each request takes one datagram, waiting up to two seconds, before the next is sent, so
    // position i of the pattern belongs to request i.
    pattern += !reply ? '-' : reply->bytes == intact ? '.' : 'x';
  }
  return pattern;
}

TEST(SimFleet, EachDeviceHasItsOwnSeedSoFaultsDifferButRepeat) {
  SKIP_UNDER_WINE();
  SimOptions faulty = Ephemeral();
  faulty.corrupt = 0.5;
  faulty.seed = 7;
  const Strings addresses = {"127.0.0.21", "127.0.0.22", "127.0.0.23"};
  // At a corruption rate of one half, two unrelated patterns of 32 would agree about once in 2 to
  // the power of 32, so differing patterns are a fair sign of separate seeds.
  constexpr int kRequests = 32;
  std::vector<Strings> runs;
  for (int run = 0; run < 2; ++run) {
    CSimFleet fleet(faulty, addresses);
    ASSERT_TRUE(fleet.Start());
    CSimTestClient client;
    Strings patterns;
    for (const std::string& address : addresses) {
      client.SetTarget(address.c_str());
      patterns.push_back(FaultPattern(client, fleet.Port(), kRequests));
    }
    runs.push_back(patterns);
  }
  EXPECT_EQ(runs[0], runs[1]);
  // Corruption changes a reply but does not drop it. A missing one would make the pattern depend
  // on timing rather than on the seed.
  for (const std::string& pattern : runs[0]) EXPECT_EQ(pattern.find('-'), std::string::npos);
  EXPECT_NE(runs[0][0], runs[0][1]);
  EXPECT_NE(runs[0][1], runs[0][2]);
  EXPECT_NE(runs[0][0], runs[0][2]);

  // The second device faults as a lone device with the seed plus one does.
  SimOptions single = faulty;
  single.bindAddress = "127.0.0.22";
  // The fleet's seed is 7 and the device at index 1 gets 7 + 1, so a lone simulator with 8 must
  // repeat its pattern.
  single.seed = 8;
  CBootloaderSim sim(single);
  ASSERT_TRUE(sim.Start());
  CSimTestClient client;
  client.SetTarget("127.0.0.22");
  EXPECT_EQ(FaultPattern(client, sim.Port(), kRequests), runs[0][1]);
}

TEST(SimFleet, AnAddressThatCannotBeBoundFailsTheStartAndFreesTheOthers) {
  SKIP_UNDER_WINE();
  // A socket already on the third address and the port the fleet is given.
  SocketsStartup();
  const SocketHandle taken = CreateUdpSocket();
  // Zeroed, so the port is 0 and the system picks one; getsockname below reads it back for the
  // fleet to collide with.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(HostOrder("127.0.0.33"));
  ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  socklen_t size = sizeof local;
  getsockname(taken, reinterpret_cast<sockaddr*>(&local), &size);
  SimOptions options = Ephemeral();
  options.port = ntohs(local.sin_port);

  const Strings addresses = {"127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34"};
  {
    // The inner scope destroys this fleet before the second one starts, so the two never compete
    // for the same addresses.
    CSimFleet fleet(options, addresses);
    EXPECT_FALSE(fleet.Start());
    EXPECT_EQ(fleet.FailedAddress(), "127.0.0.33");
  }
  CloseSocket(taken);
  SocketsCleanup();
  CSimFleet again(options, addresses);
  EXPECT_TRUE(again.Start());
}

#ifdef __linux__
// Resident bytes of this process.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  // The second number in statm counts resident pages, so it is multiplied by the page size to get
  // bytes.
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(SimFleet, IdleDevicesHoldNoFlashUntilTheyAreWritten) {
  std::string error;
  const auto addresses = FleetAddresses({"127.0.4.1"}, 256, error);
  ASSERT_TRUE(addresses.has_value());
  // Taken before the fleet is built, so that the difference covers construction as well as Start.
  // The limit of 128 MiB over 256 devices allows 512 KiB each.
  const size_t before = ResidentBytes();
  CSimFleet fleet(Ephemeral(), *addresses);
  ASSERT_TRUE(fleet.Start());
  // 5 MiB of program flash each would be 1.3 GiB; their sockets and buffers are far less.
  EXPECT_LT(ResidentBytes() - before, size_t{128} << 20);

  CSimTestClient client;
  client.SetTarget("127.0.4.9");
  ASSERT_EQ(client.Exchange(fleet.Port(), CMD_PROGRAM, Payload({Linear(0x1D00), Data(0, {0x5A})})),
            Bytes{CMD_PROGRAM});
  EXPECT_EQ(fleet.Device(8).ProgramFlash()[0], 0x5A);
  EXPECT_EQ(fleet.Device(7).ProgramFlash(), Bytes(kProgramFlashSize, 0xFF));
}
#endif

TEST(SimFleet, SummaryHasALinePerDeviceUpToSixteenThenTotalsOnly) {
  SKIP_UNDER_WINE();
  // The middle count is the last that still gets a line for each device, and the one after it is
  // the first that gets totals only.
  for (const size_t count : {size_t{2}, kSummaryDeviceLines, kSummaryDeviceLines + 1}) {
    SCOPED_TRACE(count);
    std::string error;
    const auto addresses = FleetAddresses({"127.0.2.1"}, count, error);
    ASSERT_TRUE(addresses.has_value());
    CSimFleet fleet(Ephemeral(), *addresses);
    ASSERT_TRUE(fleet.Start());
    CSimTestClient client;
    // One version request to each of the first two devices, two run-apps to the second.
    for (const char* address : {"127.0.2.1", "127.0.2.2"}) {
      client.SetTarget(address);
      ASSERT_TRUE(client.Exchange(fleet.Port(), CMD_GET_VERSION).has_value());
    }
    client.SendCommand(fleet.Port(), CMD_RUN_APP);
    client.SendCommand(fleet.Port(), CMD_RUN_APP);
    ASSERT_EQ(client.ReceiveAll(300ms).size(), 2u);
    // Stopped before the summary is built, so the counters no longer change while it is formatted.
    fleet.Stop();

    const std::string summary = FormatFleetSummary(fleet);
    // Matches the start of a device line by its indent and address, so the totals line, which
    // begins with "all:", is not counted.
    const std::regex deviceLine(R"(\n  127\.0\.2\.\d+: )");
    const auto perDevice = std::distance(
        std::sregex_iterator(summary.begin(), summary.end(), deviceLine), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(perDevice), count <= kSummaryDeviceLines ? count : 0) << summary;
    if (count <= kSummaryDeviceLines) {
      EXPECT_NE(summary.find("  127.0.2.2: 3 good frames from 3 datagrams (version 1, erase 0, "
                             "program 0, read-crc 0, run-app 2, unknown 0), replies sent 3, "
                             "faults injected 0, application started: yes\n"),
                std::string::npos)
          << summary;
    }
    // The four frames are one version request to each of two devices and two run-apps. The totals
    // line is expected for every count, with or without device lines.
    EXPECT_NE(summary.find("  all: 4 good frames from 4 datagrams (version 2, erase 0, program 0, "
                           "read-crc 0, run-app 2, unknown 0), replies sent 4"),
              std::string::npos)
        << summary;
    // Counts devices rather than starts: the second device got two run-apps and still adds only
    // one.
    EXPECT_NE(summary.find("application started on 1 of " + std::to_string(count) + " devices"),
              std::string::npos)
        << summary;
  }
}

}  // namespace
}  // namespace velmar::sim
