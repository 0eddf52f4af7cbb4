/*
 * Expands start addresses into a list of devices, gives each its own copy of the options and
 * serves them all from a few threads. Start binds every device before it launches the first
 * thread; each thread then repeats one cycle over its fixed share: wait, receive, send what is
 * due. The device list does not change while the threads run, so they read it without a lock, and
 * stopRequest_ tells them to end. The devices outlive Stop, so the summary can still add up their
 * counters.
 */
#include "tools/sim/sim_fleet.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "link/socket_platform.h"
#include "tools/sim/sim_wait.h"

namespace velmar::sim {
namespace {

// Bounds how long Stop() waits for the serving threads.
constexpr std::chrono::milliseconds kIdleWait{20};

// Takes host byte order, in which FleetAddresses does its arithmetic, and swaps it back for
// inet_ntop.
std::string AddressText(uint32_t hostOrder) {
  in_addr address{};
  address.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The counts of one device or of them all, on one line.
std::string Counts(const SimStats& s) {
  std::ostringstream out;
  out << s.GoodFrames() << " good frames from " << s.datagramsIn << " datagrams (version "
      << s.framesByCommand[1] << ", erase " << s.framesByCommand[2] << ", program "
      << s.framesByCommand[3] << ", read-crc " << s.framesByCommand[4] << ", run-app "
      << s.framesByCommand[5] << ", unknown " << s.framesByCommand[0] << "), replies sent "
      << s.repliesSent << ", faults injected " << s.faults.Total();
  return out.str();
}

void Add(SimStats& sum, const SimStats& s) {
  for (size_t i = 0; i < sum.framesByCommand.size(); ++i)
    sum.framesByCommand[i] += s.framesByCommand[i];
  sum.datagramsIn += s.datagramsIn;
  sum.repliesSent += s.repliesSent;
  sum.runAppCount += s.runAppCount;
  sum.busyDropped += s.busyDropped;
  sum.crcAnswers += s.crcAnswers;
  sum.crcRangeIgnored += s.crcRangeIgnored;
  sum.crcRangeRefused += s.crcRangeRefused;
  sum.lateCrcAnswers += s.lateCrcAnswers;
  sum.oversizedFrames += s.oversizedFrames;
  sum.oversizedRefused += s.oversizedRefused;
  sum.largestProgramBody = std::max(sum.largestProgramBody, s.largestProgramBody);
  sum.mostProgramRecords = std::max(sum.mostProgramRecords, s.mostProgramRecords);
  for (size_t i = 0; i < sum.programGaps.size(); ++i) sum.programGaps[i] += s.programGaps[i];
  // A device that saw no gap still holds the initial UINT64_MAX, which leaves the minimum as it
  // was.
  sum.programGapMinUs = std::min(sum.programGapMinUs, s.programGapMinUs);
  const FaultCounts& f = s.faults;
  FaultCounts& t = sum.faults;
  t.lostIn += f.lostIn;
  t.lostOut += f.lostOut;
  t.duplicated += f.duplicated;
  t.corrupted += f.corrupted;
  t.delayed += f.delayed;
  t.split += f.split;
  t.otherPort += f.otherPort;
  t.silenced += f.silenced;
  t.wrongCrc += f.wrongCrc;
  t.otherCode += f.otherCode;
}

}  // namespace

std::optional<std::vector<std::string>> FleetAddresses(const std::vector<std::string>& starts,
                                                       size_t count, std::string& error) {
  if (count < 1 || count > kMaxFleetDevices || starts.empty() ||
      starts.size() * count > kMaxFleetDevices) {
    error = "--devices: from 1 to " + std::to_string(kMaxFleetDevices) + " devices in all";
    return std::nullopt;
  }
  const bool several = starts.size() * count > 1;
  std::vector<std::string> addresses;
  std::set<uint32_t> seen;
  for (const std::string& start : starts) {
    in_addr parsed{};
    if (inet_pton(AF_INET, start.c_str(), &parsed) != 1) {
      error = "--bind: not an IPv4 address: " + start;
      return std::nullopt;
    }
    const uint32_t first = ntohl(parsed.s_addr);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t address = uint64_t{first} + i;
      // A simulator never needs to answer from off this host.
      if (several && (address >> 24) != 127) {
        error = "--bind: " + start + " and " + std::to_string(count) +
                " devices leave 127.0.0.0/8; several devices are on loopback addresses only";
        return std::nullopt;
      }
      if (!seen.insert(static_cast<uint32_t>(address)).second) {
        error = "--bind: " + AddressText(static_cast<uint32_t>(address)) + " twice";
        return std::nullopt;
      }
      addresses.push_back(AddressText(static_cast<uint32_t>(address)));
    }
  }
  return addresses;
}

std::string DevicePath(const std::string& path, const std::string& address) {
  const size_t name = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > (name == std::string::npos ? 0 : name + 1);
  if (!hasExtension) return path + "-" + address;
  return path.substr(0, dot) + "-" + address + path.substr(dot);
}

CSimFleet::CSimFleet(const SimOptions& options, const std::vector<std::string>& addresses,
                     size_t threads)
    : addresses_(addresses), threadCount_(std::clamp<size_t>(threads, 1, addresses.size())) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    SimOptions& device = options_.emplace_back(options);
    device.bindAddress = addresses[i];
    // With seed 7, device 0 gets 7 and device 2 gets 9, so the seeds differ between devices yet
    // all follow from one number.
    device.seed = options.seed + i;
    if (addresses.size() > 1) {
      device.logPrefix = addresses[i] + " ";
      if (!options.dumpPath.empty()) device.dumpPath = DevicePath(options.dumpPath, addresses[i]);
    }
  }
}

CSimFleet::~CSimFleet() {
  Stop();
}

// The devices stay in devices_ after Stop, so a fleet runs once: a second Start returns false.
// After a failed bind the list is empty again and Start can be repeated.
bool CSimFleet::Start() {
  if (!devices_.empty() || options_.empty()) return false;
  stopRequest_ = false;
  for (SimOptions& options : options_) {
    // The first bind picks the port when none was given; the others share it.
    if (port_ != 0) options.port = port_;
    auto& device = devices_.emplace_back(std::make_unique<CBootloaderSim>(options));
    if (!device->Open()) {
      failedAddress_ = options.bindAddress;
      devices_.clear();
      return false;
    }
    port_ = device->Port();
  }
  // Launched only now, since Serve reads devices_ and the sockets without a lock and the list must
  // be complete.
  for (size_t first = 0; first < threadCount_; ++first)
    threads_.emplace_back([this, first] { Serve(first); });
  return true;
}

// Joining comes before closing because Serve still receives from the sockets after it sees the
// flag. The emptied thread list keeps a second call, such as the destructor's, from joining a
// thread twice.
void CSimFleet::Stop() {
  stopRequest_ = true;
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  for (auto& device : devices_) device->Close();
}

bool CSimFleet::AllAppsStarted() const {
  return std::ranges::all_of(devices_, [](const auto& device) { return device->AppStarted(); });
}

void CSimFleet::Serve(size_t first) {
  std::vector<CBootloaderSim*> mine;
  std::vector<PollEntry> entries;
  // With 5 devices and 2 threads, thread 0 takes devices 0, 2 and 4 and thread 1 takes 1 and 3, so
  // no device is served by two threads. mine[i] and entries[i] must stay the same device.
  for (size_t i = first; i < devices_.size(); i += threadCount_) {
    mine.push_back(devices_[i].get());
    entries.push_back({devices_[i]->Socket(), kReadable, 0});
  }
  TightenTimerSlack();
  while (!stopRequest_) {
    std::optional<SimClock::time_point> next;
    for (const CBootloaderSim* device : mine) {
      if (const auto due = device->NextDue(); due && (!next || *due < *next)) next = due;
    }
    if (WaitReadableUntil(entries, next, kIdleWait) > 0) {
      // One datagram per ready device and pass keeps a busy device from holding up the others'
      // receives and due replies. What is left unread makes the next wait return at once.
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents != 0) mine[i]->ReceiveOne();
        entries[i].revents = 0;
      }
    }
    // Runs after a timeout as well, which is how a reply goes out when no datagram comes.
    for (CBootloaderSim* device : mine) device->SendDue();
  }
  // What came before the stop is taken, as each device takes it.
  for (CBootloaderSim* device : mine)
    while (WaitReadable(device->Socket(), 0)) device->ReceiveOne();
}

std::string FormatFleetSummary(const CSimFleet& fleet) {
  std::ostringstream out;
  const size_t n = fleet.Size();
  SimStats total;
  size_t started = 0;
  out << "summary of " << n << " devices"
      << (n > kSummaryDeviceLines
              ? " (totals only: more than " + std::to_string(kSummaryDeviceLines) + ")"
              : "")
      << ":\n";
  for (size_t i = 0; i < n; ++i) {
    const SimStats s = fleet.Device(i).Stats();
    Add(total, s);
    if (s.runAppCount > 0) ++started;
    if (n <= kSummaryDeviceLines) {
      out << "  " << fleet.Address(i) << ": " << Counts(s)
          << ", application started: " << (s.runAppCount > 0 ? "yes" : "no") << "\n";
    }
  }
  out << "  all: " << Counts(total) << "\n"
      << "  application started on " << started << " of " << n << " devices\n";
  out << "  all devices: busy-dropped " << total.busyDropped << ", crc ranges refused "
      << total.crcRangeRefused << ", late crc answers " << total.lateCrcAnswers
      << ", oversized frames " << total.oversizedFrames << " (refused " << total.oversizedRefused
      << "), largest body " << total.largestProgramBody << " bytes, most records "
      << total.mostProgramRecords << "\n";
  // The median and the 90% figure come from the merged steps of all devices, not from averaging
  // each device's own.
  if (const std::string gaps = FormatProgramGaps(total); !gaps.empty())
    out << "  all devices' " << gaps << "\n";
  return out.str();
}

}  // namespace velmar::sim
