// Hostile traffic during a whole upgrade: a flood of random datagrams from another address to
// the program's own port, and junk from the device's own address. The upgrade must complete,
// or end in a reported failure, and never start an image it did not verify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "link/frame_codec.h"
#include "link/socket_platform.h"
#include "link/udp_link.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/release_judge.h"
#include "tools/sim/bootloader_sim.h"
#include "upgrade/upgrade_runner.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class FailingReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override { ADD_FAILURE() << text; }
};

// A UDP socket bound to one loopback address, sending to 127.0.0.1.
class Sender {
 public:
  explicit Sender(const char* from) : socket_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bound_ = socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Sender() {
    if (socket_ >= 0) close(socket_);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool Bound() const { return bound_; }
  void SendTo(uint16_t port, const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7F000001);
    sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  }

 private:
  int socket_;
  bool bound_ = false;
};

// The kinds of junk a damaged or hostile peer at the device's address can send.
Bytes Junk(std::mt19937& random, int kind) {
  Bytes d;
  auto byte = [&] { return static_cast<uint8_t>(random()); };
  switch (kind % 4) {
    case 0: {  // a well-formed frame with a wrong CRC
      CFrameEncoder encoder;
      encoder.staging[0] = static_cast<uint8_t>(1 + random() % 5);
      encoder.staging[1] = byte();
      encoder.EncodeFrame(2);
      d.assign(encoder.Frame().begin(), encoder.Frame().end());
      d[d.size() - 2] ^= 0x40;
      break;
    }
    case 1:  // a frame start whose last byte is an unpaired escape
      d = {SOH, 3, byte(), byte(), DLE};
      break;
    case 2:  // larger than the link takes
      d.resize(246 + random() % 200);
      for (auto& b : d) b = byte();
      break;
    default:  // noise
      d.resize(1 + random() % 64);
      for (auto& b : d) b = byte();
      break;
  }
  return d;
}

struct HostileRun {
  UpgradeReport report;
  sim::SimStats stats;
  std::string releaseHeld;  // the judge's verdict; empty when the device holds the release
  uint64_t sent = 0;
  double seconds = 0;
};

// Runs one upgrade while `from` sends a datagram to the program's port every `period`.
HostileRun UpgradeUnderFire(const char* from, std::chrono::milliseconds period, bool junkOnly) {
  HostileRun run;
  sim::SimOptions options;
  options.port = 0;
  sim::CBootloaderSim device(options);
  EXPECT_TRUE(device.Start());
  Sender sender(from);
  EXPECT_TRUE(sender.Bound()) << from;
  const std::vector<uint16_t> before = WildcardUdpPorts();

  FailingReporter reporter;
  CUdpLink link(reporter);
  CLoaderEngine engine(ReleaseTable(), SystemClock(), link);
  QuietOutput output;
  CUpgradeRunner runner(engine, output);
  std::atomic<bool> interrupt{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async,
                         [&] { return runner.Run(0x7F000001, device.Port(), interrupt); });

  // The link never binds: its port exists from its first send on.
  uint16_t target = 0;
  while (target == 0 && done.wait_for(1ms) != std::future_status::ready) {
    for (uint16_t port : WildcardUdpPorts()) {
      if (std::find(before.begin(), before.end(), port) == before.end()) target = port;
    }
  }
  EXPECT_NE(target, 0) << "the program's port was never found";
  std::mt19937 random(7);
  while (target != 0 && done.wait_for(period) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() - t0 > 150s) {
      interrupt = true;  // a hang: end it so the test reports instead of stalling
      break;
    }
    sender.SendTo(target, junkOnly ? Junk(random, static_cast<int>(run.sent))
                                   : Junk(random, static_cast<int>(random() % 4)));
    ++run.sent;
  }
  run.report = done.get();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (run.report.outcome == Outcome::Verified) device.WaitForAppStarted(2s);
  device.Stop();
  run.stats = device.Stats();
  run.releaseHeld = test::WholeReleaseHeld(device);
  return run;
}

// A flood faster than the worker's passes (one a millisecond or more) must go unnoticed: the
// link reads past foreign datagrams within one receive, so they never queue up in front of
// the device's replies.
TEST(HostileTraffic, FloodFromAnotherAddressIsIgnoredAndTheUpgradeVerifies) {
  const HostileRun run = UpgradeUnderFire("127.0.0.2", 1ms, false);
  std::cout << "foreign datagrams: " << run.sent << ", resends " << run.report.counters.resends
            << ", " << run.seconds << " s\n";
  EXPECT_GT(run.sent, 1000u) << "the flood did not reach the program";
  EXPECT_EQ(run.report.outcome, Outcome::Verified);
  EXPECT_EQ(run.releaseHeld, "");
  EXPECT_LT(run.seconds, 120.0);
}

TEST(HostileTraffic, JunkFromTheDeviceAddressNeverStartsAnUnverifiedImage) {
  const HostileRun run = UpgradeUnderFire("127.0.0.1", 40ms, true);
  std::cout << "junk datagrams: " << run.sent << ", outcome " << ExitCode(run.report.outcome)
            << " at " << StepName(run.report.failedAt) << ", program frames "
            << run.stats.framesByCommand[CMD_PROGRAM] << ", bad frames " << run.stats.badFrames
            << ", bad records " << run.stats.badRecords << ", resends "
            << run.report.counters.resends << ", " << run.seconds << " s\n";
  EXPECT_GT(run.sent, 20u);
  EXPECT_NE(run.report.outcome, Outcome::Interrupted) << "the upgrade hung";
  if (run.report.outcome == Outcome::Verified) {
    EXPECT_EQ(run.releaseHeld, "");
  } else {
    EXPECT_EQ(run.stats.runAppCount, 0u);
  }
  EXPECT_LT(run.seconds, 150.0);
}

}  // namespace
}  // namespace velmar
