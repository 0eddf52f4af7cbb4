// CPU used by a connected engine with nothing to send: the worker keeps polling (10 ms
// receive wait, 1 ms sleep) while the user has not pressed Upgrade yet. The peer on loopback
// answers the version request once, like a device in its bootloader, then stays silent.
// Prints "name value" lines for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "engine/loader_engine.h"
#include "image/record_table.h"
#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/udp_link.h"

namespace {

// The engine's worker posts here while main polls the counts from its own thread, so both are
// atomic. The reply bytes are dropped, since main needs to know only that the version reply got
// through.
class CountingSink final : public velmar::ILoaderSink {
 public:
  void PostReply(uint8_t, std::vector<uint8_t>) override { ++replies; }
  void PostNoReply(uint8_t) override { ++noReplies; }
  std::atomic<int> replies{0};
  std::atomic<int> noReplies{0};
};

class StderrReporter final : public velmar::ILinkReporter {
 public:
  // A string_view need not end in a null, so the precision argument bounds what printf reads.
  void ShowError(std::string_view text, std::string_view) override {
    std::fprintf(stderr, "idle_cpu: %.*s\n", static_cast<int>(text.size()), text.data());
  }
};

// This clock sums the CPU time of every thread in the process, so the worker's polling is counted
// even though main is the one reading it.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int Fail(const char* what) {
  std::fprintf(stderr, "idle_cpu: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;

  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so bind picks a free one and getsockname writes it back into peerAddress
  // for OpenLink to use.
  sockaddr_in peerAddress{};
  peerAddress.sin_family = AF_INET;
  peerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof peerAddress;
  if (peer < 0 || bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), size) != 0 ||
      getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddress), &size) != 0)
    return Fail("no loopback socket");
  // Without this limit a lost version request would leave recvfrom blocked for good; after two
  // seconds it fails and the run ends with a message.
  timeval wait{2, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // The engine is declared last and so destroyed first, also on the early returns, because its
  // worker may still be using the link, sink and reporter.
  StderrReporter reporter;
  CountingSink sink;
  velmar::CUdpLink link(reporter);
  velmar::CLoaderEngine engine(velmar::ReleaseTable(), velmar::SystemClock(), link);
  if (!engine.OpenLink(ntohs(peerAddress.sin_port), htonl(INADDR_LOOPBACK)))
    return Fail("link did not open");
  engine.StartWorker(&sink);
  engine.BuildCommand(velmar::CMD_GET_VERSION, 30, 200);

  // Answer the version request: code 1, version 1.4.
  uint8_t request[512];
  // Filled with the engine's own socket address, which is where the reply has to go.
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  if (recvfrom(peer, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromSize) <=
      0)
    return Fail("no version request arrived");
  velmar::CFrameEncoder reply;
  reply.staging[0] = velmar::CMD_GET_VERSION;
  reply.staging[1] = 1;
  reply.staging[2] = 4;
  reply.EncodeFrame(3);
  sendto(peer, reply.transmit.data(), reply.transmitLength, 0, reinterpret_cast<sockaddr*>(&from),
         fromSize);
  // Polls for about two seconds at least, 200 turns of 10 ms, so the measurement starts only after
  // the version exchange is over.
  for (int i = 0; i < 200 && sink.replies == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (sink.replies == 0) return Fail("the version reply was not handled");

  // Wall time is read before the CPU clock here and after it at the end, so the CPU interval lies
  // inside the wall interval.
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // A total since the engine was created, not a difference over the idle period, so earlier sends
  // are included.
  const auto sends = engine.GetCounters().sends;
  engine.StopWorker();
  close(peer);

  // For example, 0.05 s of CPU over 10 s of wall time prints 50.00 ms and 0.500 percent of one
  // core.
  std::printf("idle_wall_s %.3f\nidle_cpu_ms %.2f\nidle_cpu_percent_of_core %.3f\n", wall,
              cpu * 1000, 100 * cpu / wall);
  std::printf("idle_sends %llu\n", static_cast<unsigned long long>(sends));
  return 0;
}
