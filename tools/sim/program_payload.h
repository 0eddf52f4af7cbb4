#pragma once
// Walks the Intel HEX records of a CMD_PROGRAM payload by their own length bytes (no count,
// no separator) and keeps the address bases the way a device keeps them while it parses the
// stream: a 02 or 04 record in one frame still applies to the data of the next frame.
// Every read is bounds-checked against the span, whatever the bytes say.
// Written apart from the program's own record reader on purpose: the simulator is the
// independent check of what the engine streams, so it shares none of that code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace velmar::sim {

enum class RecordError : uint8_t {
  kNone,
  kTruncated,        // fewer bytes left than the record header or its length byte asks for
  kBadChecksum,      // the record's bytes do not sum to 0 modulo 256
  kBadAddressRecord  // a 02 or 04 record whose length byte is not 2
};

const char* RecordErrorName(RecordError error);

struct AddressBases {
  uint32_t segment = 0;  // 02 record value × 16
  uint32_t linear = 0;   // 04 record value << 16
  bool operator==(const AddressBases&) const = default;
};

struct PayloadSummary {
  RecordError error = RecordError::kNone;
  size_t errorOffset = 0;  // where the broken record starts
  uint32_t records = 0;    // good records walked before the end or the broken one
  uint32_t dataRecords = 0;
  uint32_t dataBytes = 0;
  bool endOfFile = false;  // an 01 record was among them
  bool ok() const { return error == RecordError::kNone; }
};

// Receives each data record: its full address (bases plus the 16-bit field) and its bytes.
using DataSink = std::function<void(uint32_t address, std::span<const uint8_t> data)>;

class CProgramPayload {
 public:
  // Checks every record from the current bases; changes nothing and calls nothing.
  PayloadSummary Check(std::span<const uint8_t> payload) const;

  // Walks the payload, handing data records to sink and following address records. A broken
  // record stops the walk: the records before it have then been applied.
  PayloadSummary Apply(std::span<const uint8_t> payload, const DataSink& sink);

  AddressBases Bases() const { return bases_; }
  void SetBases(AddressBases bases) { bases_ = bases; }
  void Reset() { bases_ = {}; }

 private:
  static PayloadSummary Walk(std::span<const uint8_t> payload, AddressBases& bases,
                             const DataSink* sink);

  AddressBases bases_;
};

}  // namespace velmar::sim
