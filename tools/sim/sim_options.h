#pragma once
// Everything a simulated bootloader can be told: where it listens, what it answers, and
// which faults it injects. The library defaults to quiet; the program defaults to verbose.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "link/commands.h"

namespace velmar::sim {

// A range of flash as a CRC request names it: start (mapped or physical) and length in bytes.
struct CrcRange {
  uint32_t start = 0;
  uint32_t length = 0;
  bool operator==(const CrcRange&) const = default;
};

// What a device does with a frame that arrives while it is still busy with an earlier one (a
// CRC being computed, a frame being written): keeps it for later, or never sees it.
enum class BusyMode : uint8_t {
  kQueue,  // handled in turn once the device is free, as from a receive buffer
  kDrop    // lost: neither executed nor answered
};

inline constexpr size_t kMaxProgramBody = 232;  // code byte and records, before the frame CRC
inline constexpr uint32_t kMaxProgramRecords = 11;

struct SimOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = kDefaultPort;  // 0 = ephemeral; CBootloaderSim::Port() tells the bound one
  uint8_t versionMajor = 1, versionMinor = 4;
  uint32_t eraseTimeMs = 0;
  // The erase's time is work, as a real device's: what comes meanwhile waits its turn, or is
  // dropped (busy); otherwise only its answer waits, the device free meanwhile.
  bool eraseBusy = false;
  // A slow device: computing a CRC takes this long per KiB of the range asked, and writing a
  // program frame it takes this long. Frames that arrive meanwhile wait their turn, as they
  // wait in a device's receive buffer, so everything behind a long CRC is answered late too.
  double crcMsPerKib = 0;
  double writeMs = 0;
  // A CRC that takes this long whatever the range (above 0: replaces crcMsPerKib).
  double crcFixedMs = 0;
  BusyMode busy = BusyMode::kQueue;
  // Every CRC request answered with the CRC of this range, whatever it asked for.
  std::optional<CrcRange> crcFixedRange;
  // CRC requests answered for this range only; any other is not answered at all.
  std::optional<CrcRange> crcRangeOnly;
  // Program frames past what the protocol describes (a body of more than kMaxProgramBody bytes,
  // code byte included, or more than kMaxProgramRecords records) are neither written nor
  // answered. They are counted either way.
  bool strictFrames = false;
  // The CRC answer with this number (counted from 1 as the device gives them) leaves
  // lateCrcMs later, held on the way: the device itself is free meanwhile. 0: none.
  uint64_t lateCrcAnswer = 0;
  uint32_t lateCrcMs = 0;
  uint64_t seed = 1;
  double lossIn = 0, lossOut = 0;  // probability of dropping an incoming datagram / a reply
  double duplicate = 0;            // probability a reply is sent twice
  uint8_t duplicateOnly = 0;       // duplicate only answers to this command; 0: any
  uint32_t duplicateGapMs = 0;     // the second copy of a duplicated reply leaves this much later
  double corrupt = 0;              // probability one reply byte is flipped
  uint32_t latencyMs = 0, jitterMs = 0;
  // A station in power save: this share of replies leaves lateMs later than it would.
  double late = 0;
  uint32_t lateMs = 100;
  uint8_t latencyOnly = 0;  // delay only answers to this command (a CRC worked out aside); 0: any
  double split = 0;         // probability a reply is split over two datagrams
  double otherCode = 0;     // probability a reply carries another code, with a valid CRC
  bool otherPort = false;   // replies come from a second socket (another source port)
  bool silent = false;      // never answer
  int64_t stopAfterFrames = -1;  // answer this many good frames, then go silent
  bool wrongCrc = false;         // CMD_READ_CRC answers a wrong CRC
  // A program frame that writes this address (mapped or physical) is neither written nor
  // answered, however often it comes: a frame that never arrives.
  std::optional<uint32_t> ignoreFrameWriting;
  // Program frames counted from 1 as they arrive, resends included: these are lost on the way
  // in, and these are answered twice. Places a fault on one given frame, where the seeded
  // rates cannot.
  std::set<uint64_t> loseProgram;
  std::set<uint64_t> duplicateProgram;
  bool quiet = true;      // no event lines on stdout
  std::string logPrefix;  // put before every event line: which device, among several
  std::string dumpPath;   // Intel HEX dump at run-app and at Stop()
};

}  // namespace velmar::sim
