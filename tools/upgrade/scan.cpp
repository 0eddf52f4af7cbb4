#include "tools/upgrade/scan.h"

#include <algorithm>

#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/socket_platform.h"
#include "link/transport.h"
#include "upgrade/decimal.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

using Clock = std::chrono::steady_clock;

// Room for the answers of a /16 arriving while the scan still sends.
constexpr int kReceiveBufferBytes = 1 << 20;
constexpr size_t kDatagramSize = 2048;

// Falls back to the platform's number when the error has no name, so a counted failure still has a
// cause to show.
std::string SendErrorText(int platformError) {
  const std::string name = SendErrorName(SendErrorOf(platformError));
  return name.empty() ? "error " + std::to_string(platformError) : name;
}

// The version in an answer datagram, if it is one well-formed version reply.
std::optional<std::pair<uint8_t, uint8_t>> VersionReply(const uint8_t* bytes, size_t size) {
  // The upper bound also keeps the 16-bit cast below from cutting the length.
  if (size == 0 || size > kDatagramSize) return std::nullopt;
  CFrameDecoder decoder;
  decoder.DecodeBytes(bytes, static_cast<uint16_t>(size));
  const auto body = decoder.TakeFrame();
  // Command, major, minor and the two CRC bytes at least.
  if (!body || body->size() < 5 || (*body)[0] != CMD_GET_VERSION) return std::nullopt;
  return std::pair((*body)[1], (*body)[2]);
}

}  // namespace

std::optional<ScanRange> ParseScanRange(std::string_view text, std::string& error) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  in_addr parsed{};
  // Two digits at most: a prefix is never longer, and "/0024" reads as a typo. 33: none.
  const uint32_t prefix = slash == text.npos || text.size() - slash > 3
                              ? 33
                              : ParseDecimal(text.substr(slash + 1)).value_or(33);
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || prefix > 32) {
    error = "not a range a.b.c.d/n: " + std::string(text);
    return std::nullopt;
  }
  if (prefix < kWidestScanPrefix) {
    error = std::string(text) + " is wider than a /" + std::to_string(kWidestScanPrefix) +
            "; scan it a /" + std::to_string(kWidestScanPrefix) + " at a time";
    return std::nullopt;
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  const uint32_t network = ntohl(parsed.s_addr) & mask;
  const uint32_t broadcast = network | ~mask;
  ScanRange range;
  range.text = DottedAddress(network) + "/" + std::to_string(prefix);
  // In a /32 the network and the broadcast are the same address, so stepping inwards would put
  // first above last.
  range.first = prefix >= 31 ? network : network + 1;
  range.last = prefix >= 31 ? broadcast : broadcast - 1;
  // A /16 or narrower lies wholly inside or outside each block no device can be in; no
  // datagram can go to 0.0.0.0/8, "this network".
  if ((network >> 24) == 0 || !CanBeDeviceAddress(range.first) || !CanBeDeviceAddress(range.last)) {
    error = range.text + " holds addresses no device can have (0.0.0.0/8, multicast, reserved)";
    return std::nullopt;
  }
  return range;
}

std::vector<ScanHit> ScanForBootloaders(const ScanRange& range, uint16_t port, ScanFigures* figures,
                                        ScanTiming timing, const std::atomic<bool>* interrupt) {
  ScanFigures local;
  ScanFigures& f = figures != nullptr ? *figures : local;
  // Figures left from an earlier scan would otherwise be added to.
  f = {};
  const Clock::time_point start = Clock::now();
  std::vector<ScanHit> hits;

  SocketsStartup();
  const SocketHandle s = CreateUdpSocket();
  if (s == kInvalidSocket) {
    f.sendError = "cannot create a UDP socket";
    SocketsCleanup();
    return hits;
  }
  int bufferBytes = kReceiveBufferBytes;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes),
             sizeof bufferBytes);

  // Encoded once, as each host gets the same bytes: a body of the command alone.
  CFrameEncoder encoder;
  encoder.staging[0] = CMD_GET_VERSION;
  encoder.EncodeFrame(1);
  const std::span<const uint8_t> request = encoder.Frame();

  const size_t n = range.Hosts();
  std::vector<Clock::time_point> askedAt(n);
  std::vector<bool> answered(n, false);
  size_t firstCursor = 0;   // next address for its first try
  size_t secondCursor = 0;  // next address for its second try, always behind the first
  Clock::time_point nextSend = start;
  Clock::time_point lastSend = start;
  std::vector<uint8_t> buffer(kDatagramSize);

  // A failed send still uses up the try, because the callers advance their cursor either way. Only
  // the first failure's cause is kept, and lastSend moves on failures too.
  auto send = [&](size_t index) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(range.first + static_cast<uint32_t>(index));
    const int error = SendDatagram(s, request.data(), static_cast<uint16_t>(request.size()), to);
    if (error == 0) {
      ++f.datagramsSent;
    } else if (f.sendFailures++ == 0) {
      f.sendError = SendErrorText(error);
    }
    lastSend = Clock::now();
  };
  // Only the first check may sleep; the ones after it use a zero wait, so the call drains what has
  // queued up and returns.
  auto receive = [&](int waitMs) {
    for (bool first = true; WaitReadable(s, first ? waitMs : 0); first = false) {
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const auto got =
          recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (got <= 0 || from.sin_family != AF_INET) continue;
      // Any source port of the device will do; the address must be one that was asked.
      const uint32_t address = ntohl(from.sin_addr.s_addr);
      // Checked before the subtraction, which would wrap for an address below the first one.
      if (!range.Contains(address)) continue;
      const size_t index = address - range.first;
      // Drops answers from addresses not asked yet and the second answer of a device that replied
      // to both tries. A malformed reply leaves the flag down, so that address still gets its
      // second try.
      if (index >= firstCursor || answered[index]) continue;
      if (const auto version = VersionReply(buffer.data(), static_cast<size_t>(got))) {
        answered[index] = true;
        hits.push_back({address, version->first, version->second});
      }
    }
  };

  while (interrupt == nullptr || !*interrupt) {
    const Clock::time_point now = Clock::now();
    while (secondCursor < firstCursor && answered[secondCursor]) ++secondCursor;
    // Addresses are first asked in order, so askedAt rises with the index and only the one at the
    // second cursor needs checking.
    const bool secondDue = secondCursor < firstCursor && askedAt[secondCursor] + timing.gap <= now;
    if (now >= nextSend && (secondDue || firstCursor < n)) {
      // Second tries first, so a long range keeps them about one gap after the first ones.
      if (secondDue) {
        send(secondCursor++);
      } else {
        askedAt[firstCursor] = now;
        send(firstCursor++);
      }
      // Steps from the planned time and not from now, so a late wake-up is caught up. The lag is
      // capped at ten intervals: at 100 us each, waking 5 ms late leaves about ten sends to make
      // up at once, not fifty.
      nextSend = std::max(nextSend + timing.sendInterval, now - timing.sendInterval * 10);
      continue;
    }
    // Skipping answered addresses above also carries the second cursor to the end when the last
    // hosts need no second try.
    const bool allSent = firstCursor == n && secondCursor == n;
    if (allSent && (now >= lastSend + timing.lastWait || hits.size() == n)) break;
    // Sleep till the next send or the end, in whole milliseconds: the pace then comes in
    // bursts of about a millisecond's share.
    Clock::time_point wake = allSent ? lastSend + timing.lastWait : nextSend;
    // With the first tries all out, the next send is a second try, due when both the pace and its
    // gap allow. Not everything being sent means the second cursor is still below n here, so the
    // index is valid.
    if (!allSent && firstCursor == n) wake = std::max(wake, askedAt[secondCursor] + timing.gap);
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    // The 50 ms cap bounds how long a raised interrupt goes unnoticed. A wake time already past
    // becomes a plain poll.
    receive(static_cast<int>(std::clamp<int64_t>(waitMs, 0, 50)));
  }
  CloseSocket(s);
  SocketsCleanup();

  // Hits were collected in the order they arrived.
  std::ranges::sort(hits, {}, &ScanHit::address);
  f.hostsAsked = n;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return hits;
}

}  // namespace velmar
