// The two figures the protocol's per-frame bound is made of, measured on this machine now:
// how long std::this_thread::sleep_for(1ms) really sleeps (the worker's pass sleep), and the
// round trip of a frame-sized UDP datagram over loopback to an echoing thread.
// With a port, also the round trip of a version request to a simulator on 127.0.0.1:PORT,
// which is the device's real round trip including any latency it adds.
// Usage: velmar_host_timing [count [sim-port]]. Prints "name value" lines in microseconds.
// Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

#include "link/commands.h"
#include "link/frame_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void PrintStats(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  std::printf("%s_mean_us %.1f\n%s_median_us %.1f\n%s_p90_us %.1f\n", name, mean, name,
              samples[samples.size() / 2], name, samples[samples.size() * 9 / 10]);
}

std::vector<double> MeasureSleep(int count) {
  std::vector<double> samples;
  samples.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    samples.push_back(Micros(Clock::now() - t0));
  }
  return samples;
}

int BoundLoopbackSocket(sockaddr_in& address) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Round trips of a 250-byte datagram (about a full program frame) to a thread that echoes it.
std::vector<double> MeasureRoundTrip(int count) {
  sockaddr_in echoAddress{};
  sockaddr_in clientAddress{};
  const int echo = BoundLoopbackSocket(echoAddress);
  const int client = BoundLoopbackSocket(clientAddress);
  if (echo < 0 || client < 0) {
    std::fprintf(stderr, "host_timing: no loopback socket\n");
    std::exit(1);
  }
  std::thread echoer([&] {
    char buffer[512];
    for (int i = 0; i < count; ++i) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) return;
      sendto(echo, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });
  std::vector<double> samples;
  samples.reserve(count);
  char frame[250] = {1};
  char reply[512];
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    sendto(client, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&echoAddress),
           sizeof echoAddress);
    if (recv(client, reply, sizeof reply, 0) <= 0) break;
    samples.push_back(Micros(Clock::now() - t0));
  }
  echoer.join();
  close(echo);
  close(client);
  return samples;
}

// Round trips of CMD_GET_VERSION frames to a simulator on 127.0.0.1:port.
std::vector<double> MeasureDeviceRoundTrip(int count, uint16_t port) {
  sockaddr_in local{};
  const int s = BoundLoopbackSocket(local);
  if (s < 0) return {};
  timeval wait{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  device.sin_port = htons(port);
  velmar::CFrameEncoder request;
  request.staging[0] = velmar::CMD_GET_VERSION;
  request.EncodeFrame(1);
  std::vector<double> samples;
  char reply[512];
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    sendto(s, request.transmit.data(), request.transmitLength, 0,
           reinterpret_cast<sockaddr*>(&device), sizeof device);
    if (recv(s, reply, sizeof reply, 0) <= 0) break;
    samples.push_back(Micros(Clock::now() - t0));
  }
  close(s);
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  PrintStats("sleep_1ms", MeasureSleep(count));
  PrintStats("udp_rtt", MeasureRoundTrip(count));
  if (argc > 2) {
    const auto device =
        MeasureDeviceRoundTrip(std::min(count, 500), static_cast<uint16_t>(std::atoi(argv[2])));
    if (device.empty()) {
      std::fprintf(stderr, "host_timing: the simulator did not answer\n");
      return 1;
    }
    PrintStats("device_rtt", device);
  }
  return 0;
}
