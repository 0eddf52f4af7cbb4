#include "link/udp_link.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "tests/support/test_support.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const Bytes kVersionFrame = {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04};
constexpr uint16_t kReceiveSize = 245;

class RecordingReporter : public ILinkReporter {
 public:
  struct Call {
    std::string text;
    std::string title;
  };
  void ShowError(std::string_view text, std::string_view title) override {
    calls.push_back({std::string(text), std::string(title)});
  }
  std::vector<Call> calls;
};

#ifdef _WIN32
// Wine does not count a process's handles, so there only single sockets are checked.
std::optional<int> OpenDescriptors() {
  return std::nullopt;
}

bool DescriptorIsOpen(SocketHandle s) {
  int type = 0;
  int length = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}
#else
std::optional<int> OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

bool DescriptorIsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}
#endif

uint32_t LoopbackAddress() {
  return htonl(INADDR_LOOPBACK);
}

// Keeps asking until something arrives; an answer on loopback is there within a pass or two.
uint16_t ReceiveWithin(CUdpLink& link, uint8_t* buffer, uint16_t size,
                       std::chrono::milliseconds limit = 1000ms) {
  const auto end = Clock::now() + limit;
  uint16_t n = 0;
  while (n == 0 && Clock::now() < end) n = link.Receive(buffer, size);
  return n;
}

// An open link to a device peer on 127.0.0.1 that has already heard from the link, so the
// peer knows the link's (platform-picked) port and can answer it.
class UdpLinkToLoopbackDevice : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Bound());
    ASSERT_TRUE(stranger_.Bound());
    ASSERT_TRUE(link_.Open(device_.Port(), device_.Address()));
    ASSERT_EQ(link_.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
              SendError::None);
    ASSERT_TRUE(device_.Receive(1000ms, &linkAddress_));
  }

  // Wine hands every loopback datagram over as coming from 127.0.0.1, so the stranger's
  // datagrams cannot be told from the device's there; Windows and Linux report the truth.
  bool StrangerIsSeenAsSuch() {
    const uint8_t probe = 0x5A;
    sockaddr_in from{};
    return stranger_.SendTo(device_.Local(), {&probe, 1}) && device_.Receive(1000ms, &from) &&
           from.sin_addr.s_addr == stranger_.Address();
  }

  RecordingReporter reporter_;
  LoopbackPeer device_{"127.0.0.1"};
  LoopbackPeer stranger_{"127.0.0.2"};
  CUdpLink link_{reporter_};
  sockaddr_in linkAddress_{};
  uint8_t buffer_[256]{};
};

TEST_F(UdpLinkToLoopbackDevice, SendsExactlyOneDatagramToTheDevicePort) {
  EXPECT_EQ(link_.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
            SendError::None);
  sockaddr_in from{};
  const auto datagram = device_.Receive(1000ms, &from);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(*datagram, kVersionFrame);
  EXPECT_EQ(from.sin_addr.s_addr, LoopbackAddress());
  EXPECT_FALSE(device_.Receive(50ms)) << "a second datagram arrived";
  EXPECT_TRUE(reporter_.calls.empty());
}

TEST_F(UdpLinkToLoopbackDevice, ReceivesTheDeviceAnsweringFromAnyOfItsPorts) {
  LoopbackPeer otherPort("127.0.0.1");
  ASSERT_TRUE(otherPort.Bound());
  ASSERT_NE(otherPort.Port(), device_.Port());
  const Bytes answer = {0x01, 0x10, 0x01, 0x02, 0x00, 0x5C, 0x47};
  for (LoopbackPeer* peer : {&device_, &otherPort}) {
    ASSERT_TRUE(peer->SendTo(linkAddress_, answer));
    ASSERT_EQ(ReceiveWithin(link_, buffer_, kReceiveSize), 7) << "from port " << peer->Port();
    EXPECT_EQ(Bytes(buffer_, buffer_ + 7), answer);
  }
}

TEST_F(UdpLinkToLoopbackDevice, ReturnsNothingAfterAboutTheTimeOutWhenNothingArrives) {
  const auto start = Clock::now();
  EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 5ms);
  EXPECT_LT(elapsed, 200ms);
}

TEST_F(UdpLinkToLoopbackDevice, AShorterWaitIsKeptAndStillTakesWhatHasArrived) {
  // Forty full waits take at least 400 ms; forty that look only at what is queued take far less.
  const auto start = Clock::now();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(link_.ReceiveWithin(buffer_, kReceiveSize, 0), 0);
  EXPECT_LT(Clock::now() - start, 300ms);
  const Bytes answer = {0x01, 0x10, 0x01, 0x02, 0x00, 0x5C, 0x47};
  ASSERT_TRUE(device_.SendTo(linkAddress_, answer));
  uint16_t n = 0;
  for (int i = 0; i < 200 && n == 0; ++i) n = link_.ReceiveWithin(buffer_, kReceiveSize, 3);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 7), answer);
}

TEST_F(UdpLinkToLoopbackDevice, DropsADatagramFromAnotherAddressAndReceivesTheNext) {
  if (!StrangerIsSeenAsSuch()) GTEST_SKIP() << "this platform hides loopback source addresses";
  const Bytes foreign = {0xAA, 0xBB, 0xCC};
  const Bytes fromDevice = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ASSERT_TRUE(stranger_.SendTo(linkAddress_, foreign));
  ASSERT_TRUE(device_.SendTo(linkAddress_, fromDevice));
  ASSERT_EQ(ReceiveWithin(link_, buffer_, kReceiveSize), 7);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 7), fromDevice);
  EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0) << "the stranger's datagram came back";
}

TEST_F(UdpLinkToLoopbackDevice, DropsAnOversizeDatagramWholeAndReceivesTheNext) {
  for (const uint16_t size : {uint16_t{7}, kReceiveSize}) {
    const Bytes oversize(size + 1u, 0xE0);
    const Bytes fits(size, 0x3C);
    ASSERT_TRUE(device_.SendTo(linkAddress_, oversize));
    ASSERT_TRUE(device_.SendTo(linkAddress_, fits));
    ASSERT_EQ(ReceiveWithin(link_, buffer_, size), size) << "size " << size;
    EXPECT_EQ(Bytes(buffer_, buffer_ + size), fits);
    EXPECT_EQ(link_.Receive(buffer_, size), 0) << "part of the oversize datagram came back";
  }
}

// Dropped datagrams do not use up a call: what is already queued behind them is read in the
// same call, so a burst from elsewhere cannot delay the device's answer by one call each.
TEST_F(UdpLinkToLoopbackDevice, ReadsPastQueuedForeignAndOversizeDatagramsInOneCall) {
  if (!StrangerIsSeenAsSuch()) GTEST_SKIP() << "this platform hides loopback source addresses";
  const Bytes foreign = {0x01, 0x03, 0x63, 0x30, 0x04};
  const Bytes oversize(kReceiveSize + 1u, 0xE0);
  const Bytes fromDevice = {0x01, 0x03, 0x63, 0x30, 0x04};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(stranger_.SendTo(linkAddress_, foreign));
    ASSERT_TRUE(device_.SendTo(linkAddress_, oversize));
  }
  ASSERT_TRUE(device_.SendTo(linkAddress_, fromDevice));
  std::this_thread::sleep_for(50ms);  // all of it queued at the link
  ASSERT_EQ(link_.Receive(buffer_, kReceiveSize), 5);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 5), fromDevice);
  EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
}

// A link whose waits a shared worker makes takes only what has arrived: nothing means at once,
// and queued foreign and oversize datagrams are still read past to the device's answer.
TEST_F(UdpLinkToLoopbackDevice, WithoutItsWaitReturnsAtOnceAndStillReadsPastDroppedDatagrams) {
  link_.SetReceiveWait(false);
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
  EXPECT_LT(Clock::now() - start, 20 * 5ms) << "a receive waited for a datagram";
  const Bytes oversize(kReceiveSize + 1u, 0xE0);
  const Bytes fromDevice = {0x01, 0x03, 0x63, 0x30, 0x04};
  const bool stranger = StrangerIsSeenAsSuch();
  // Few enough that wine, whose every read goes through its server, reads them in 10 ms too.
  for (int i = 0; i < 5; ++i) {
    if (stranger) {
      ASSERT_TRUE(stranger_.SendTo(linkAddress_, fromDevice));
    }
    ASSERT_TRUE(device_.SendTo(linkAddress_, oversize));
  }
  ASSERT_TRUE(device_.SendTo(linkAddress_, fromDevice));
  ASSERT_TRUE(WaitReadable(link_.Socket(), 1000));
  std::this_thread::sleep_for(50ms);  // all of it queued at the link
  ASSERT_EQ(link_.Receive(buffer_, kReceiveSize), 5);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 5), fromDevice);
  EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
}

TEST_F(UdpLinkToLoopbackDevice, AStreamOfForeignDatagramsDoesNotStretchAReceive) {
  if (!StrangerIsSeenAsSuch()) GTEST_SKIP() << "this platform hides loopback source addresses";
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes foreign = {0xAA, 0xBB};
    while (!stop) {
      stranger_.SendTo(linkAddress_, foreign);
      std::this_thread::sleep_for(100us);
    }
  });
  Clock::duration longest{};
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
    longest = std::max(longest, Clock::now() - start);
  }
  stop = true;
  flood.join();
  EXPECT_LT(longest, 200ms) << "one receive ran far past its 10 ms";
}

// An empty datagram carries nothing, whoever sends it, and is read past like a foreign one.
TEST_F(UdpLinkToLoopbackDevice, ReadsPastQueuedEmptyDatagramsInOneCall) {
  const Bytes fromDevice = {0x01, 0x03, 0x63, 0x30, 0x04};
  // Few enough that wine, whose every read goes through its server, reads them in 10 ms too,
  // also on a loaded machine (twenty of each took longer there now and then).
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(device_.SendTo(linkAddress_, {}));
    ASSERT_TRUE(stranger_.SendTo(linkAddress_, {}));
  }
  ASSERT_TRUE(device_.SendTo(linkAddress_, fromDevice));
  std::this_thread::sleep_for(50ms);  // all of it queued at the link
  ASSERT_EQ(link_.Receive(buffer_, kReceiveSize), 5);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 5), fromDevice);
  EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
}

// Empty datagrams from the device's own address, ten a millisecond, while a worker-like loop
// receives once a pass: the device's reply must still come through at once.
TEST_F(UdpLinkToLoopbackDevice, AStreamOfEmptyDatagramsDoesNotHoldTheDevicesReplyBack) {
  // Wine reads each datagram through its server, on a loaded machine slower than this stream
  // comes; at a rate it keeps up with, a link that stopped at every empty datagram keeps up as
  // well. There the queued datagrams of the test above show that the link reads past them.
  if (test::UnderWine()) GTEST_SKIP() << "wine reads datagrams slower than this stream comes";
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    LoopbackPeer sameAddress("127.0.0.1");
    while (!stop) {
      for (int i = 0; i < 10; ++i) sameAddress.SendTo(linkAddress_, {});
      std::this_thread::sleep_for(1ms);
    }
  });
  const Bytes reply = {0x01, 0x01, 0x01, 0x04, 0x2C, 0x22, 0x04};
  Clock::time_point sentAt{};
  std::optional<Clock::duration> replyTook;
  Clock::duration longest{};
  const auto floodStart = Clock::now();
  while (!replyTook && Clock::now() < floodStart + 3s) {
    // The reply goes out once the stream has run for a while.
    if (sentAt == Clock::time_point{} && Clock::now() > floodStart + 300ms) {
      ASSERT_TRUE(device_.SendTo(linkAddress_, reply));
      sentAt = Clock::now();
    }
    const auto start = Clock::now();
    const uint16_t n = link_.Receive(buffer_, kReceiveSize);
    longest = std::max(longest, Clock::now() - start);
    if (n > 0) {
      EXPECT_EQ(Bytes(buffer_, buffer_ + n), reply);
      replyTook = Clock::now() - sentAt;
    }
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  flood.join();
  ASSERT_TRUE(replyTook) << "the reply never came through";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*replyTook).count(), 150);
  EXPECT_LT(longest, 200ms) << "one receive ran far past its 10 ms";
}

TEST_F(UdpLinkToLoopbackDevice, NeitherReceivesNorSendsOnceClosed) {
  link_.Close();
  ASSERT_TRUE(device_.SendTo(linkAddress_, kVersionFrame));
  EXPECT_EQ(link_.Receive(buffer_, kReceiveSize), 0);
  EXPECT_EQ(link_.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
            SendError::Other);
  EXPECT_FALSE(device_.Receive(50ms)) << "a closed link sent a datagram";
}

TEST_F(UdpLinkToLoopbackDevice, CloseFromAnotherThreadWaitsOutAReceiveAndLeavesItClosed) {
  std::atomic<int> passes{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> passesAfterClose{0};
  std::atomic<int> bytesAfterClose{0};
  std::thread worker([&] {
    uint8_t buffer[256];
    while (!stop) {
      const bool wasClosed = closed;
      const uint16_t n = link_.Receive(buffer, kReceiveSize);
      if (wasClosed) {
        bytesAfterClose += n;
        ++passesAfterClose;
      }
      ++passes;
      // Like the engine's worker: a short sleep between passes lets a waiting Close in.
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto waitFor = [](const std::atomic<int>& counter, int atLeast) {
    const auto end = Clock::now() + 2s;
    while (counter < atLeast && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return counter >= atLeast;
  };
  ASSERT_TRUE(waitFor(passes, 2)) << "the worker never got going";

  const auto start = Clock::now();
  link_.Close();
  const auto closing = Clock::now() - start;
  closed = true;
  // If the socket survived the close, this datagram would reach the worker.
  device_.SendTo(linkAddress_, kVersionFrame);
  const bool workerWentOn = waitFor(passesAfterClose, 3);
  stop = true;
  worker.join();

  EXPECT_TRUE(workerWentOn);
  EXPECT_LT(closing, 200ms);
  EXPECT_EQ(bytesAfterClose, 0);
  EXPECT_FALSE(link_.IsOpen());
}

TEST(UdpLink, OpensClosesAndIgnoresASecondClose) {
  RecordingReporter reporter;
  LoopbackPeer device("127.0.0.1");
  ASSERT_TRUE(device.Bound());
  CUdpLink link(reporter);
  EXPECT_FALSE(link.IsOpen());
  ASSERT_TRUE(link.Open(device.Port(), device.Address()));
  EXPECT_TRUE(link.IsOpen());
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  // The old descriptor number is likely handed out again; a second close must not touch it.
  LoopbackPeer bystander("127.0.0.1");
  ASSERT_TRUE(bystander.Bound());
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  EXPECT_TRUE(DescriptorIsOpen(bystander.Descriptor()));
  EXPECT_TRUE(reporter.calls.empty());
}

TEST(UdpLink, ReopensAfterACloseAndSendsToTheNewAddress) {
  RecordingReporter reporter;
  LoopbackPeer first("127.0.0.1");
  LoopbackPeer second("127.0.0.3");
  ASSERT_TRUE(first.Bound() && second.Bound());
  CUdpLink link(reporter);
  for (LoopbackPeer* device : {&first, &second}) {
    ASSERT_TRUE(link.Open(device->Port(), device->Address()));
    EXPECT_EQ(link.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
              SendError::None);
    EXPECT_TRUE(device->Receive(1000ms)) << "port " << device->Port();
    link.Close();
  }
  EXPECT_FALSE(first.Receive(20ms)) << "the reopened link still sent to the old address";
}

TEST(UdpLink, ReceivesNothingWhenNeverOpenedOrNeverSentFrom) {
  RecordingReporter reporter;
  uint8_t buffer[256];
  CUdpLink closed(reporter);
  EXPECT_EQ(closed.Receive(buffer, kReceiveSize), 0);
  EXPECT_EQ(closed.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
            SendError::Other);

  // Opened but not yet sent from: it has no port, so nothing can reach it, and it still waits.
  CUdpLink fresh(reporter);
  ASSERT_TRUE(fresh.Open(6234, LoopbackAddress()));
  const auto start = Clock::now();
  EXPECT_EQ(fresh.Receive(buffer, kReceiveSize), 0);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 5ms);
  EXPECT_LT(elapsed, 200ms);
}

// The set-up seam takes plain functions, so what they saw is kept here.
SocketHandle gTimeoutSocket = kInvalidSocket;
uint32_t gTimeoutMs = 0;

SocketHandle FailCreate() {
  return kInvalidSocket;
}

SocketHandle gCreatedSocket = kInvalidSocket;

SocketHandle RecordingCreate() {
  gCreatedSocket = CreateUdpSocket();
  return gCreatedSocket;
}

bool FailTimeout(SocketHandle s, uint32_t ms) {
  gTimeoutSocket = s;
  gTimeoutMs = ms;
  return false;
}

TEST(UdpLink, DestructionClosesAnOpenLink) {
  RecordingReporter reporter;
  const LoopbackPeer keepsSocketsStarted("127.0.0.1");  // so Winsock can still answer below
  const auto before = OpenDescriptors();
  gCreatedSocket = kInvalidSocket;
  {
    CUdpLink link(reporter, SocketOps{RecordingCreate, SetReceiveTimeoutMs});
    ASSERT_TRUE(link.Open(6234, LoopbackAddress()));
    ASSERT_NE(gCreatedSocket, kInvalidSocket);
    EXPECT_TRUE(DescriptorIsOpen(gCreatedSocket));
    if (before) {
      EXPECT_EQ(*OpenDescriptors(), *before + 1);
    }
  }
  EXPECT_FALSE(DescriptorIsOpen(gCreatedSocket));
  { CUdpLink neverOpened(reporter); }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(UdpLinkOpen, ReportsAFailedSocketCreation) {
  RecordingReporter reporter;
  const auto before = OpenDescriptors();
  CUdpLink link(reporter, SocketOps{FailCreate, SetReceiveTimeoutMs});
  EXPECT_FALSE(link.Open(6234, LoopbackAddress()));
  EXPECT_FALSE(link.IsOpen());
  ASSERT_EQ(reporter.calls.size(), 1u);
  EXPECT_EQ(reporter.calls[0].text, "Socket creation failed!");
  EXPECT_EQ(reporter.calls[0].title, "Socket Error");
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(UdpLinkOpen, ReportsAFailedTimeOutSetUpAndClosesTheNewSocket) {
  RecordingReporter reporter;
  const LoopbackPeer keepsSocketsStarted("127.0.0.1");  // so Winsock can still answer below
  gTimeoutSocket = kInvalidSocket;
  const auto before = OpenDescriptors();
  CUdpLink link(reporter, SocketOps{CreateUdpSocket, FailTimeout});
  EXPECT_FALSE(link.Open(6234, LoopbackAddress()));
  EXPECT_FALSE(link.IsOpen());
  ASSERT_EQ(reporter.calls.size(), 1u);
  EXPECT_EQ(reporter.calls[0].text, "Failed to set the receive time out!");
  EXPECT_EQ(reporter.calls[0].title, "");
  EXPECT_EQ(gTimeoutMs, 10u);
  ASSERT_NE(gTimeoutSocket, kInvalidSocket);
  EXPECT_FALSE(DescriptorIsOpen(gTimeoutSocket));
  EXPECT_EQ(OpenDescriptors(), before);
}

// The send seam takes a plain function, so the error it reports is set here.
int gSendError = 0;
int gSends = 0;

int FailingSend(SocketHandle, const uint8_t*, uint16_t, const sockaddr_in&) {
  ++gSends;
  return gSendError;
}

TEST(UdpLinkSend, NamesTheCausesThatMeanTheDeviceCannotBeReached) {
#ifdef _WIN32
  const std::pair<int, SendError> cases[] = {{WSAENETUNREACH, SendError::NetworkUnreachable},
                                             {WSAEHOSTUNREACH, SendError::HostUnreachable},
                                             {WSAEACCES, SendError::NotPermitted},
                                             {WSAEMSGSIZE, SendError::Other},
                                             {WSAENOBUFS, SendError::Other},
                                             {0, SendError::None}};
#else
  const std::pair<int, SendError> cases[] = {{ENETUNREACH, SendError::NetworkUnreachable},
                                             {EHOSTUNREACH, SendError::HostUnreachable},
                                             {EPERM, SendError::NotPermitted},
                                             {EACCES, SendError::NotPermitted},
                                             {EMSGSIZE, SendError::Other},
                                             {ENOBUFS, SendError::Other},
                                             {0, SendError::None}};
#endif
  RecordingReporter reporter;
  CUdpLink link(reporter, SocketOps{CreateUdpSocket, SetReceiveTimeoutMs, FailingSend});
  ASSERT_TRUE(link.Open(6234, LoopbackAddress()));
  for (const auto& [error, expected] : cases) {
    gSendError = error;
    gSends = 0;
    EXPECT_EQ(link.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
              expected)
        << "platform error " << error;
    EXPECT_EQ(gSends, 1);
  }
}

#ifndef _WIN32
// A real refusal by the platform, without anything leaving the machine: the loopback network's
// broadcast address takes no datagram from a socket that did not ask for broadcasts.
TEST(UdpLinkSend, ASendToTheLoopbackBroadcastAddressIsNotPermitted) {
  RecordingReporter reporter;
  CUdpLink link(reporter);
  in_addr broadcast{};
  ASSERT_EQ(inet_pton(AF_INET, "127.255.255.255", &broadcast), 1);
  ASSERT_TRUE(link.Open(6234, broadcast.s_addr));
  EXPECT_EQ(link.Send(kVersionFrame.data(), static_cast<uint16_t>(kVersionFrame.size())),
            SendError::NotPermitted);
}
#endif

// A reporter that, like a modal box pumping the UI thread's messages, uses the link meanwhile.
// The question goes to another thread, so a link that reports under its lock fails the test
// instead of hanging it.
class LinkUsingReporter : public ILinkReporter {
 public:
  explicit LinkUsingReporter(CUdpLink*& link) : link_(link) {}
  void ShowError(std::string_view, std::string_view) override {
    asker_ = std::thread([this] { answered_.set_value(link_->IsOpen()); });
    lockWasFree = answered_.get_future().wait_for(2s) == std::future_status::ready;
  }
  // Once Open has returned the lock is free either way, so the question gets its answer.
  void Join() {
    if (asker_.joinable()) asker_.join();
  }
  bool lockWasFree = false;

 private:
  CUdpLink*& link_;
  std::promise<bool> answered_;
  std::thread asker_;
};

TEST(UdpLinkOpen, ReportsWithoutHoldingTheLinkLock) {
  for (const SocketOps ops :
       {SocketOps{FailCreate, SetReceiveTimeoutMs}, SocketOps{CreateUdpSocket, FailTimeout}}) {
    CUdpLink* linkInUse = nullptr;
    LinkUsingReporter reporter(linkInUse);
    CUdpLink link(reporter, ops);
    linkInUse = &link;
    EXPECT_FALSE(link.Open(6234, LoopbackAddress()));
    reporter.Join();
    EXPECT_TRUE(reporter.lockWasFree);
  }
}

#ifndef _WIN32
TEST(UdpLinkOpen, ReportsARealSocketCreationFailureWhenOutOfDescriptors) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Exit codes name the first check that failed; nothing here may use the test framework.
    // The objects exist and are used once before the descriptors run out: the
    // undefined-behaviour checker needs a pipe the first time it checks a dynamic type.
    RecordingReporter reporter;
    CUdpLink link(reporter);
    static_cast<ILinkReporter&>(reporter).ShowError("", "");
    reporter.calls.clear();
    const rlimit few{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(10);
    int opened = 0;
    while (open("/dev/null", O_RDONLY) >= 0)
      if (++opened > 64) _exit(11);
    if (errno != EMFILE) _exit(12);
    if (link.Open(6234, LoopbackAddress())) _exit(1);
    if (link.IsOpen()) _exit(2);
    if (reporter.calls.size() != 1) _exit(3);
    if (reporter.calls[0].text != "Socket creation failed!") _exit(4);
    if (reporter.calls[0].title != "Socket Error") _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace velmar
