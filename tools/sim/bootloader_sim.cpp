/*
 * Binds a UDP socket, decodes command frames from it, applies them to a flash model and answers
 * them, with configured faults mixed in. A datagram passes the decoder byte by byte; a finished
 * frame is counted, may be lost, silenced or dropped as busy, and is otherwise executed. Its
 * answer is encoded and queued with a due time, and the serving loop sends it once that has come.
 * Flash and counters are shared with other threads through lock_, which is not recursive: code
 * reached from HandleDatagram must not take it again. Sockets and queue have no lock, so Close
 * must wait until serving has ended.
 */
#include "tools/sim/bootloader_sim.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "link/commands.h"
#include "tools/sim/hex_writer.h"
#include "tools/sim/sim_wait.h"

namespace velmar::sim {
namespace {

// Bounds how long Stop() waits for the serving thread.
constexpr std::chrono::milliseconds kIdleWait{20};
constexpr size_t kDatagramSize = 2048;
// Four bytes of start address, four of length and two of the host's CRC, low byte first.
constexpr size_t kCrcRequestSize = 10;

const char* CommandName(uint8_t command) {
  switch (command) {
    case CMD_GET_VERSION:
      return "GET_VERSION";
    case CMD_ERASE:
      return "ERASE";
    case CMD_PROGRAM:
      return "PROGRAM";
    case CMD_READ_CRC:
      return "READ_CRC";
    case CMD_RUN_APP:
      return "RUN_APP";
    default:
      return "UNKNOWN";
  }
}

// `digits` is a minimum width: 0x1D with 8 gives 0x0000001D, and a wider value is not cut.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// The same flash whether the range was named by its mapped or its physical address.
bool SameRange(const CrcRange& a, const CrcRange& b) {
  // Lengths must be equal too: a range that merely lies inside the other does not match.
  return (a.start & kPhysicalMask) == (b.start & kPhysicalMask) && a.length == b.length;
}

// Needs at least four bytes. Each is widened before its shift, because a plain uint8_t would be
// promoted to int and a high top byte would reach the sign bit. Bytes 00 00 00 1D give 0x1D000000.
uint32_t ReadLe32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Port 0 lets the system choose one. The caller owns the handle it gets; on failure nothing is
// left open.
SocketHandle BindUdp(const in_addr& address, uint16_t port) {
  const SocketHandle s = CreateUdpSocket();
  if (s == kInvalidSocket) return s;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  return s;
}

// Asks the system for the port really bound, which is the only way to learn it after binding to
// port 0. Returns 0 if that fails.
uint16_t LocalPort(SocketHandle s) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace

// faults_ reads the member options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared before faults_ in the class.
CBootloaderSim::CBootloaderSim(SimOptions options)
    : options_(std::move(options)), faults_(options_) {}

// The thread uses `this`, and destroying a std::thread that is still joinable ends the program, so
// it has to be joined first.
CBootloaderSim::~CBootloaderSim() {
  Stop();
}

// Also returns false when the simulator is already running or was opened through Open(). The stop
// flag is cleared before the thread exists, so a Start after a Stop does not end at once; flash
// and counters carry over from the earlier run.
bool CBootloaderSim::Start() {
  if (thread_.joinable() || !Open()) return false;
  stopRequest_ = false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// The thread is joined before the sockets close, since it still reads from them while it drains.
// Close runs even without a thread, so this also ends a simulator that was opened with Open().
void CBootloaderSim::Stop() {
  if (thread_.joinable()) {
    stopRequest_ = true;
    thread_.join();
  }
  Close();
}

bool CBootloaderSim::Open() {
  if (open_) return false;
  in_addr address{};
  // Parsed before SocketsStartup, so a bad address can return without a matching cleanup.
  if (inet_pton(AF_INET, options_.bindAddress.c_str(), &address) != 1) return false;
  SocketsStartup();
  socket_ = BindUdp(address, options_.port);
  if (socket_ != kInvalidSocket && options_.otherPort) {
    // Both sockets or neither: if the second bind fails, the first is given back and the shared
    // failure path below undoes the startup.
    otherSocket_ = BindUdp(address, 0);
    if (otherSocket_ == kInvalidSocket) {
      CloseSocket(socket_);
      socket_ = kInvalidSocket;
    }
  }
  if (socket_ == kInvalidSocket) {
    SocketsCleanup();
    return false;
  }
  // Read back from the socket, so Port() gives the real number even when options_.port is 0.
  port_ = LocalPort(socket_);
  replyPort_ = options_.otherPort ? LocalPort(otherSocket_) : port_;
  buffer_.resize(kDatagramSize);
  open_ = true;
  return true;
}

// Does nothing unless open, so a second call neither closes the handles twice nor unbalances
// SocketsCleanup. The lock is taken just for the dump, which reads the flash.
void CBootloaderSim::Close() {
  if (!open_) return;
  open_ = false;
  CloseSocket(socket_);
  socket_ = kInvalidSocket;
  if (otherSocket_ != kInvalidSocket) CloseSocket(otherSocket_);
  otherSocket_ = kInvalidSocket;
  SocketsCleanup();
  std::scoped_lock lock(lock_);
  WriteDumpLocked();
}

// The count that Write returns is not used here, so unlike a program frame this leaves
// stats_.bytesOutside as it was.
void CBootloaderSim::WriteFlash(uint32_t address, std::span<const uint8_t> data) {
  std::scoped_lock lock(lock_);
  flash_.Write(address, data);
}

// Returns a copy made under the lock, so the counters in it belong to one moment between
// datagrams, not to the middle of one.
SimStats CBootloaderSim::Stats() const {
  std::scoped_lock lock(lock_);
  return stats_;
}

std::vector<uint8_t> CBootloaderSim::ProgramFlash() const {
  std::scoped_lock lock(lock_);
  return flash_.Program();
}

std::vector<uint8_t> CBootloaderSim::ConfigFlash() const {
  std::scoped_lock lock(lock_);
  return flash_.Config();
}

std::string CBootloaderSim::DumpText() const {
  std::scoped_lock lock(lock_);
  return FormatIntelHex({{kProgramFlashBase, flash_.Program(), flash_.ProgramWritten()},
                         {kConfigFlashBase, flash_.Config(), flash_.ConfigWritten()}});
}

bool CBootloaderSim::AppStarted() const {
  std::scoped_lock lock(lock_);
  return stats_.runAppCount > 0;
}

// True at once if the application had already started before the call, false when the timeout
// passes first. Waiting releases lock_, without which the serving thread could not take the start.
bool CBootloaderSim::WaitForAppStarted(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return appStarted_.wait_for(lock, timeout, [this] { return stats_.runAppCount > 0; });
}

// A pass takes at most one datagram before it sends what is due, so a steady stream of input
// cannot hold back replies. Answers to frames taken in the final drain are queued but not sent by
// this loop.
void CBootloaderSim::Serve() {
  TightenTimerSlack();
  PollEntry entry{socket_, kReadable, 0};
  while (!stopRequest_) {
    entry.revents = 0;
    if (WaitReadableUntil({&entry, 1}, replies_.NextDue(), kIdleWait) > 0) ReceiveOne();
    SendDue();
  }
  // What came before the stop is taken, as a device takes it: a start sent as the host ended
  // is counted, however late this thread got to it.
  while (WaitReadable(socket_, 0)) ReceiveOne();
}

void CBootloaderSim::ReceiveOne() {
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  const auto n =
      recvfrom(socket_, reinterpret_cast<char*>(buffer_.data()), static_cast<int>(buffer_.size()),
               0, reinterpret_cast<sockaddr*>(&from), &fromSize);
  // An empty datagram (n of 0) is passed on and counted; a negative n is an error and is skipped.
  // The sender's address becomes the destination of the replies.
  if (n >= 0 && from.sin_family == AF_INET) {
    HandleDatagram(std::span(buffer_).first(static_cast<size_t>(n)), from);
  }
}

// Holds lock_ for the whole datagram. A loss is drawn before decoding, so it takes every frame in
// the datagram with it, and none of them gets a frame number.
void CBootloaderSim::HandleDatagram(std::span<const uint8_t> bytes, const sockaddr_in& from) {
  std::scoped_lock lock(lock_);
  ++stats_.datagramsIn;
  if (faults_.DropIncoming()) {
    ++stats_.faults.lostIn;
    // The start is sent once and never answered, so its loss is the one a host cannot see.
    static constexpr uint8_t kStartFrame[] = {SOH, CMD_RUN_APP, 0xA5, 0x50, EOT};
    if (std::search(bytes.begin(), bytes.end(), std::begin(kStartFrame), std::end(kStartFrame)) !=
        bytes.end())
      ++stats_.faults.lostStarts;
    Log("datagram of " + std::to_string(bytes.size()) + " bytes lost [loss-in]");
    return;
  }
  // Byte by byte, so that every frame in a datagram is seen, like a device reading its UART.
  for (const uint8_t b : bytes) {
    // The decoder only counts bad frames, so comparing the count around a single byte shows
    // whether this byte ended one.
    const uint32_t badBefore = decoder_.badFrames;
    decoder_.DecodeBytes(&b, 1);
    if (const auto frame = decoder_.TakeFrame()) {
      // The handler gets its own copy of the body, alive until the call returns, so it does not
      // depend on the decoder's storage.
      HandleFrame(std::vector<uint8_t>(frame->begin(), frame->end()), from);
    } else if (decoder_.badFrames != badBefore) {
      ++stats_.badFrames;
      Log("bad frame: EOT after " + std::to_string(decoder_.Body().size()) +
          " body bytes without a good CRC, ignored");
    }
  }
}

// The order of the steps matters: arrival figures first, then the faults that keep a frame from
// being executed, then the command itself, then the busy time, and last the reply, which needs the
// time the work ends.
void CBootloaderSim::HandleFrame(std::span<const uint8_t> body, const sockaddr_in& from) {
  const uint8_t command = body[0];
  // Leaves out the command byte in front and the two CRC bytes at the end: a body of 13 bytes has
  // a payload of 10.
  const std::span<const uint8_t> payload = body.subspan(1, body.size() - 3);
  const uint64_t number = ++frameNumber_;
  // Codes outside the known range share slot 0, which keeps the index inside the array.
  ++stats_.framesByCommand[command >= CMD_GET_VERSION && command <= CMD_RUN_APP ? command : 0];
  std::string line = "#" + std::to_string(number) + " " + CommandName(command);
  const auto arrived = SimClock::now();

  bool twice = false;
  bool oversized = false;
  if (command == CMD_PROGRAM) {
    // Measured as it arrives, whatever becomes of it: what the host sent, not what was taken.
    const size_t bodyBytes = 1 + payload.size();
    const uint32_t records = payload_.Check(payload).records;
    oversized = bodyBytes > kMaxProgramBody || records > kMaxProgramRecords;
    if (oversized) ++stats_.oversizedFrames;
    stats_.largestProgramBody = std::max<uint64_t>(stats_.largestProgramBody, bodyBytes);
    stats_.mostProgramRecords = std::max<uint64_t>(stats_.mostProgramRecords, records);
    if (lastProgramAt_) {
      const auto gapUs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(arrived - *lastProgramAt_).count());
      // Gaps are sorted into steps of kGapStepUs: one of 2.5 steps lands in slot 2, and everything
      // from kGapSteps steps up shares the last slot.
      ++stats_.programGaps[std::min<uint64_t>(gapUs / SimStats::kGapStepUs, SimStats::kGapSteps)];
      stats_.programGapMinUs = std::min(stats_.programGapMinUs, gapUs);
    }
    lastProgramAt_ = arrived;
    // Counts from 1 and includes resends, so with 3 in loseProgram the third program frame is lost
    // and its resend, now number 4, gets through unless 4 is listed too.
    const uint64_t program = ++programNumber_;
    if (options_.loseProgram.count(program) != 0) {
      ++stats_.faults.lostIn;
      Log(line + " (program frame " + std::to_string(program) + ") lost [lose-program]");
      return;
    }
    twice = options_.duplicateProgram.count(program) != 0;
  }

  // With stopAfterFrames at 5, frames 1 to 5 are handled and the sixth is the first to be ignored;
  // 0 silences all of them and a negative value turns the limit off.
  const bool silenced =
      options_.silent ||
      (options_.stopAfterFrames >= 0 && number > static_cast<uint64_t>(options_.stopAfterFrames));
  if (silenced) {
    ++stats_.faults.silenced;
    Log(line + " not executed, not answered [silent]");
    return;
  }
  // A dropped frame leaves busyUntil_ alone, so it does not lengthen the wait. In other modes the
  // frame goes on and its work is lined up behind the current one.
  if (options_.busy == BusyMode::kDrop && arrived < busyUntil_) {
    ++stats_.busyDropped;
    char busy[96];
    std::snprintf(busy, sizeof busy, " came %.1f ms before the device was free: dropped [busy]",
                  std::chrono::duration<double, std::milli>(busyUntil_ - arrived).count());
    Log(line + busy);
    return;
  }

  bool answer = true;
  uint32_t extraDelayMs = 0;
  double workMs = 0;
  std::vector<uint8_t> reply;
  switch (command) {
    case CMD_GET_VERSION:
      reply = {options_.versionMajor, options_.versionMinor};
      line += " version " + std::to_string(options_.versionMajor) + "." +
              std::to_string(options_.versionMinor);
      break;
    case CMD_ERASE:
      flash_.EraseProgram();
      // The address bases and the memory of the last frame go with the old contents. Otherwise the
      // first frame after an erase, if equal to the last one before it, would pass for a resend
      // and start from the old bases.
      payload_.Reset();
      haveLastProgram_ = false;
      line += " program flash erased";
      // Either the erase occupies the device, so later frames queue or are dropped, or only its
      // answer is held back while other frames are served.
      if (options_.eraseBusy) {
        workMs = options_.eraseTimeMs;
      } else {
        extraDelayMs = options_.eraseTimeMs;
        if (extraDelayMs > 0) line += ", answer after " + std::to_string(extraDelayMs) + " ms";
      }
      break;
    case CMD_PROGRAM:
      line += HandleProgram(payload, oversized, answer, workMs);
      break;
    case CMD_READ_CRC:
      line += HandleReadCrc(payload, reply, answer, workMs);
      break;
    case CMD_RUN_APP:
      ++stats_.runAppCount;
      line += " application started";
      // Written before the waiters are woken, so whoever waits for the start finds the dump
      // already updated.
      WriteDumpLocked();
      appStarted_.notify_all();
      break;
    default:
      line += " code " + std::to_string(command) + " with " + std::to_string(payload.size()) +
              " payload bytes, not answered";
      answer = false;
      break;
  }
  // One thing at a time: a frame that came while the device was busy starts when it is free.
  const auto begins = std::max(arrived, busyUntil_);
  // A frame arriving at 100 ms with the device busy until 130 and 20 ms of work ends at 150; the
  // log then says busy 50.0 ms, as it counts from arrival.
  const auto ends = begins + std::chrono::duration_cast<SimClock::duration>(
                                 std::chrono::duration<double, std::milli>(workMs));
  busyUntil_ = ends;
  if (ends > arrived) {
    char busy[64];
    std::snprintf(busy, sizeof busy, ", busy %.1f ms",
                  std::chrono::duration<double, std::milli>(ends - arrived).count());
    line += busy;
  }
  if (answer && command == CMD_READ_CRC) {
    // Held on the way, not worked on: the device takes the next frame meanwhile.
    if (++stats_.crcAnswers == options_.lateCrcAnswer) {
      ++stats_.lateCrcAnswers;
      extraDelayMs += options_.lateCrcMs;
      line += ", answer " + std::to_string(options_.lateCrcMs) + " ms late [late-crc]";
    }
  }
  if (answer) {
    line += QueueReply(command, reply, from, ends + std::chrono::milliseconds(extraDelayMs), twice);
  }
  Log(line);
}

// A dry run on a copy of payload_, because Apply moves the address bases and the real ones must
// stay put until the frame is taken. Each byte is compared: a 16-byte record hits a target 15 past
// its start but not one 16 past it.
bool CBootloaderSim::WritesIgnoredAddress(std::span<const uint8_t> payload) const {
  if (!options_.ignoreFrameWriting) return false;
  const uint32_t target = *options_.ignoreFrameWriting & kPhysicalMask;
  bool hit = false;
  CProgramPayload probe = payload_;
  probe.Apply(payload, [&](uint32_t address, std::span<const uint8_t> data) {
    for (size_t i = 0; i < data.size(); ++i)
      hit = hit || ((address + static_cast<uint32_t>(i)) & kPhysicalMask) == target;
  });
  return hit;
}

std::string CBootloaderSim::HandleProgram(std::span<const uint8_t> payload, bool oversized,
                                          bool& answer, double& workMs) {
  std::string detail;
  if (oversized && options_.strictFrames) {
    ++stats_.oversizedRefused;
    answer = false;
    return " body of " + std::to_string(1 + payload.size()) + " bytes, " +
           std::to_string(payload_.Check(payload).records) +
           " records: beyond the frame limits, not written, not answered [strict]";
  }
  // Compared with the last frame taken, not the last received: refused and ignored frames are not
  // remembered.
  const bool resend = haveLastProgram_ && std::ranges::equal(payload, lastProgram_);
  if (resend) {
    // A resend must land where the first copy did, so it starts from the same bases.
    ++stats_.duplicatesSeen;
    payload_.SetBases(lastProgramBases_);
    detail += " resend of the previous frame,";
  }
  // All records are checked before any is applied, so one bad record leaves the whole frame
  // unwritten. After two good records the failing one is reported as record 3.
  const PayloadSummary check = payload_.Check(payload);
  if (!check.ok()) {
    ++stats_.badRecords;
    answer = false;
    return detail + " refused: " + RecordErrorName(check.error) + " at offset " +
           std::to_string(check.errorOffset) + " (record " + std::to_string(check.records + 1) +
           "), not answered";
  }
  if (WritesIgnoredAddress(payload)) {
    ++stats_.faults.silenced;
    answer = false;
    return detail + " writes " + Hex(*options_.ignoreFrameWriting, 8) +
           ": not written, not answered [ignore-frame]";
  }
  lastProgram_.assign(payload.begin(), payload.end());
  // Saved before Apply runs, since the records may move the bases and a resend has to start from
  // these.
  lastProgramBases_ = payload_.Bases();
  workMs = options_.writeMs;
  haveLastProgram_ = true;

  uint32_t lowest = UINT32_MAX;
  uint32_t dropped = 0;
  payload_.Apply(payload, [&](uint32_t address, std::span<const uint8_t> data) {
    lowest = std::min(lowest, address);
    // Bytes outside the flash are counted and reported, but the frame is still taken and answered.
    dropped += flash_.Write(address, data);
  });
  stats_.recordsAccepted += check.records;
  stats_.bytesOutside += dropped;
  detail += " " + std::to_string(check.records) + " records, " + std::to_string(check.dataBytes) +
            " data bytes";
  // Without a data record `lowest` still holds its starting value, so it is left out of the text.
  if (check.dataRecords > 0) detail += " from " + Hex(lowest, 8);
  if (dropped > 0) detail += ", " + std::to_string(dropped) + " bytes outside flash dropped";
  if (check.endOfFile) detail += ", end of file";
  return detail;
}

std::string CBootloaderSim::HandleReadCrc(std::span<const uint8_t> payload,
                                          std::vector<uint8_t>& reply, bool& answer,
                                          double& workMs) {
  if (payload.size() < kCrcRequestSize) {
    ++stats_.badRequests;
    answer = false;
    return " payload of " + std::to_string(payload.size()) + " bytes is too short, not answered";
  }
  const CrcRange asked{ReadLe32(payload.subspan(0, 4)), ReadLe32(payload.subspan(4, 4))};
  const uint16_t hostCrc = static_cast<uint16_t>(payload[8] | payload[9] << 8);
  std::string detail = " range " + Hex(asked.start, 8) + " + " + std::to_string(asked.length);
  // Decided before any CRC is computed, so a refused range costs no busy time.
  if (options_.crcRangeOnly && !SameRange(asked, *options_.crcRangeOnly)) {
    ++stats_.crcRangeRefused;
    answer = false;
    return detail + ": not the one range answered, not answered [range-only]";
  }
  CrcRange computed = asked;
  if (options_.crcFixedRange && !SameRange(asked, *options_.crcFixedRange)) {
    computed = *options_.crcFixedRange;
    ++stats_.crcRangeIgnored;
    detail += ", CRC of " + Hex(computed.start, 8) + " + " + std::to_string(computed.length) +
              " instead [fixed-range]";
  }
  // Empty when the model gives no CRC for the range; the request is then counted as bad and stays
  // unanswered.
  const std::optional<uint16_t> crc = flash_.Crc(computed.start, computed.length);
  if (!crc) {
    ++stats_.badRequests;
    answer = false;
    return detail + " too long, not answered";
  }
  // A fixed time takes precedence over the rate. At 2 ms per KiB, a range of 4096 bytes takes 8
  // ms.
  workMs = options_.crcFixedMs > 0 ? options_.crcFixedMs
                                   : options_.crcMsPerKib * computed.length / 1024.0;
  uint16_t answered = *crc;
  detail += ", flash CRC " + Hex(*crc, 4) + (*crc == hostCrc ? " matches" : " differs from") +
            " host CRC " + Hex(hostCrc, 4);
  if (options_.wrongCrc) {
    // Inverting every bit is certain to differ from the real flash CRC: 0x1234 becomes 0xEDCB.
    answered = static_cast<uint16_t>(~*crc);
    ++stats_.faults.wrongCrc;
    detail += ", answering " + Hex(answered, 4) + " [wrong-crc]";
  }
  // Low byte first, like the host CRC in the request: 0x1234 goes out as 34 12.
  reply = {static_cast<uint8_t>(answered & 0xFF), static_cast<uint8_t>(answered >> 8)};
  return detail;
}

// Another command code is put in before encoding, so the frame is well formed around it;
// corruption comes after encoding, so it damages the finished bytes. Timing, splitting and
// doubling then act on that frame. A reply lost at the start goes through none of this.
std::string CBootloaderSim::QueueReply(uint8_t command, std::span<const uint8_t> payload,
                                       const sockaddr_in& to, SimClock::time_point ready,
                                       bool twice) {
  if (faults_.DropReply()) {
    ++stats_.faults.lostOut;
    return " -> reply lost [loss-out]";
  }
  std::string faults;
  // The first note opens the bracket that is closed after the last one, giving text like "
  // [delayed 30 ms, split 4+5]".
  auto note = [&faults](const std::string& text) {
    faults += (faults.empty() ? " [" : ", ") + text;
  };
  // Kept because `command` may be replaced below, while the per-command filters go by what the
  // host asked.
  const uint8_t asked = command;
  if (const auto other = faults_.OtherCode(command)) {
    ++stats_.faults.otherCode;
    if (*other == CMD_READ_CRC) ++stats_.faults.otherCodeCrc;
    note("code " + std::to_string(*other) + " instead of " + std::to_string(command));
    command = *other;
  }
  encoder_.staging[0] = command;
  std::ranges::copy(payload, encoder_.staging.begin() + 1);
  encoder_.EncodeFrame(static_cast<uint16_t>(1 + payload.size()));
  std::vector<uint8_t> frame(encoder_.Frame().begin(), encoder_.Frame().end());

  if (const auto index = faults_.Corrupt(frame)) {
    ++stats_.faults.corrupted;
    note("byte " + std::to_string(*index) + " flipped");
  }
  // A filter of 0 means every command. It limits DelayMs alone; the late reply below can hit any
  // command.
  const bool mayDelay = options_.latencyOnly == 0 || options_.latencyOnly == asked;
  uint32_t latencyMs = mayDelay ? faults_.DelayMs() : 0;
  if (faults_.LateReply()) latencyMs += options_.lateMs;
  if (latencyMs > 0) {
    ++stats_.faults.delayed;
    note("delayed " + std::to_string(latencyMs) + " ms");
  }
  const auto split = faults_.SplitPoint(frame.size());
  if (split) {
    ++stats_.faults.split;
    note("split " + std::to_string(*split) + "+" + std::to_string(frame.size() - *split));
  }
  const bool mayDuplicate = options_.duplicateOnly == 0 || options_.duplicateOnly == asked;
  // A command the filter excludes makes no draw at all. A draw and `twice` together still give two
  // copies, not more.
  const bool drawn = mayDuplicate && faults_.DuplicateReply();
  const int copies = drawn || twice ? 2 : 1;
  if (copies == 2) {
    ++stats_.faults.duplicated;
    note(options_.duplicateGapMs > 0
             ? "sent twice, " + std::to_string(options_.duplicateGapMs) + " ms apart"
             : "sent twice");
  }
  if (options_.otherPort) {
    stats_.faults.otherPort += copies;
    note("from port " + std::to_string(replyPort_));
  }
  if (!faults.empty()) faults += "]";

  for (int copy = 0; copy < copies; ++copy) {
    // Both halves of a split copy share one due time; only the second copy is moved by the gap.
    const auto due = ready + std::chrono::milliseconds(latencyMs) +
                     std::chrono::milliseconds(copy == 0 ? 0 : options_.duplicateGapMs);
    auto push = [&](size_t from, size_t count) {
      replies_.Push({due, 0,
                     std::vector<uint8_t>(frame.begin() + static_cast<ptrdiff_t>(from),
                                          frame.begin() + static_cast<ptrdiff_t>(from + count)),
                     to, options_.otherPort});
    };
    if (split) {
      push(0, *split);
      push(*split, frame.size() - *split);
    } else {
      push(0, frame.size());
    }
  }
  return " -> reply" + faults;
}

// Replies are taken out of the queue and sent without lock_, which is needed for the counter
// alone. It counts datagrams: a reply both split and sent twice adds 4.
void CBootloaderSim::SendDue() {
  const std::vector<PendingReply> due = replies_.PopDue(SimClock::now());
  if (due.empty()) return;
  for (const PendingReply& reply : due) {
    sendto(reply.fromOtherPort ? otherSocket_ : socket_,
           reinterpret_cast<const char*>(reply.bytes.data()), static_cast<int>(reply.bytes.size()),
           0, reinterpret_cast<const sockaddr*>(&reply.destination), sizeof reply.destination);
  }
  std::scoped_lock lock(lock_);
  stats_.repliesSent += due.size();
}

// Expects lock_ to be held. A failed write is reported on stderr and changes nothing else.
void CBootloaderSim::WriteDumpLocked() {
  if (options_.dumpPath.empty()) return;
  const bool ok = WriteIntelHexFile(options_.dumpPath,
                                    {{kProgramFlashBase, flash_.Program(), flash_.ProgramWritten()},
                                     {kConfigFlashBase, flash_.Config(), flash_.ConfigWritten()}});
  if (!ok) std::cerr << "velmar-sim: cannot write " << options_.dumpPath << "\n";
}

void CBootloaderSim::Log(const std::string& line) const {
  if (options_.quiet) return;
  // Joined into one string before it is written, and flushed so that a program reading the output
  // through a pipe sees each event at once.
  std::cout << options_.logPrefix + line + "\n" << std::flush;
}

}  // namespace velmar::sim
