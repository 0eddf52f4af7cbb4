#pragma once
// Counters of one simulator run, copied out as a snapshot.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmar::sim {

struct FaultCounts {
  uint64_t lostIn = 0;        // incoming datagrams dropped before decoding
  uint64_t lostStarts = 0;    // of those, the ones holding a start (run-app) frame
  uint64_t lostOut = 0;       // replies never sent
  uint64_t duplicated = 0;    // replies sent twice
  uint64_t corrupted = 0;     // replies with one byte flipped
  uint64_t delayed = 0;       // replies held back by latency or jitter
  uint64_t split = 0;         // replies sent as two datagrams
  uint64_t otherPort = 0;     // replies sent from the second socket
  uint64_t silenced = 0;      // good frames neither executed nor answered
  uint64_t wrongCrc = 0;      // CRC answers made wrong on purpose
  uint64_t otherCode = 0;     // replies sent with another command code, re-framed with a valid CRC
  uint64_t otherCodeCrc = 0;  // of those, the ones carrying the CRC answer's code

  uint64_t Total() const {
    return lostIn + lostOut + duplicated + corrupted + delayed + split + otherPort + silenced +
           wrongCrc + otherCode;
  }
};

struct SimStats {
  // Good frames by command code; slot 0 counts every code outside 1 to 5.
  std::array<uint64_t, 6> framesByCommand{};
  uint64_t datagramsIn = 0;
  uint64_t badFrames = 0;        // an EOT that closed no good frame (CRC wrong, body too short)
  uint64_t badRecords = 0;       // program frames refused for a broken record, never answered
  uint64_t badRequests = 0;      // CRC requests too short or over too long a range, never answered
  uint64_t recordsAccepted = 0;  // records of program frames taken (resends included)
  uint64_t duplicatesSeen = 0;   // program frames identical to the one before: resends
  uint64_t bytesOutside = 0;     // data bytes addressed outside both flash areas, dropped
  uint64_t repliesSent = 0;      // reply datagrams handed to the socket
  uint64_t runAppCount = 0;
  // What the device's own ways did with what it was sent.
  uint64_t busyDropped = 0;         // frames that came while it was busy, dropped (busy drop)
  uint64_t crcAnswers = 0;          // CRC requests answered, whatever range they were answered for
  uint64_t crcRangeIgnored = 0;     // of those, answered for the fixed range instead of the asked
  uint64_t crcRangeRefused = 0;     // CRC requests for another range than the only one, unanswered
  uint64_t lateCrcAnswers = 0;      // CRC answers held back on the way (late-crc)
  uint64_t oversizedFrames = 0;     // program frames past the protocol's body size or record count
  uint64_t oversizedRefused = 0;    // of those, neither written nor answered (strict frames)
  uint64_t largestProgramBody = 0;  // bytes, code byte included, before the frame CRC
  uint64_t mostProgramRecords = 0;  // records in one program frame, at most
  FaultCounts faults;
  // The gaps between program frames as they arrive, resends included, in steps of
  // kGapStepUs (the last step holds every longer gap): how the host paces its stream.
  static constexpr uint32_t kGapStepUs = 100;
  static constexpr size_t kGapSteps = 100;
  std::array<uint64_t, kGapSteps + 1> programGaps{};
  uint64_t programGapMinUs = UINT64_MAX;

  uint64_t GoodFrames() const;
  uint64_t ProgramGaps() const;
  // The gap below which a share `fraction` (0 to 1) of the gaps lie, in ms, to the step's
  // upper edge; 0 without gaps.
  double ProgramGapMs(double fraction) const;
};

// "program frame gaps: 2402, min 1.06 ms, median 1.1 ms, 90% under 1.2 ms, 2 over 10 ms";
// empty without gaps.
std::string FormatProgramGaps(const SimStats& stats);

// The summary the program prints at exit, several lines, each ending in a newline.
std::string FormatSummary(const SimStats& stats);

// `text` (a summary) as it is printed: each line within 80 columns, a longer one broken after
// one of its ", " or "; " (at a space where one item is longer than a line), the lines it goes
// on in indented four more than its first. A reader joins a line that starts with four spaces
// more than a summary line's own to the line before it.
std::string WrapSummary(std::string_view text);

}  // namespace velmar::sim
