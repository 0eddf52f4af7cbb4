#pragma once
// Counters of one simulator run, copied out as a snapshot.
#include <array>
#include <cstdint>
#include <string>

namespace velmar::sim {

struct FaultCounts {
  uint64_t lostIn = 0;        // incoming datagrams dropped before decoding
  uint64_t lostStarts = 0;    // of those, the ones holding a start (run-app) frame
  uint64_t lostOut = 0;       // replies never sent
  uint64_t duplicated = 0;    // replies sent twice
  uint64_t corrupted = 0;     // replies with one byte flipped
  uint64_t delayed = 0;       // replies held back by latency or jitter
  uint64_t late = 0;          // replies held back as by a station in power save
  uint64_t split = 0;         // replies sent as two datagrams
  uint64_t otherPort = 0;     // replies sent from the second socket
  uint64_t silenced = 0;      // good frames neither executed nor answered
  uint64_t wrongCrc = 0;      // CRC answers made wrong on purpose
  uint64_t otherCode = 0;     // replies sent with another command code, re-framed with a valid CRC
  uint64_t otherCodeCrc = 0;  // of those, the ones carrying the CRC answer's code

  uint64_t Total() const {
    return lostIn + lostOut + duplicated + corrupted + delayed + late + split + otherPort +
           silenced + wrongCrc + otherCode;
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
  FaultCounts faults;

  uint64_t GoodFrames() const;
};

// The summary the program prints at exit, several lines, each ending in a newline.
std::string FormatSummary(const SimStats& stats);

}  // namespace velmar::sim
