/*
 * Turns the bytes of a program frame into addressed data blocks, one record after another. Check
 * and Apply share one Walk, so from the same bases they accept and refuse the same payloads: Check
 * passes a copy of the bases and no sink, Apply the kept bases and the caller's sink. A caller
 * that wants all or nothing has to run Check first.
 */
#include "tools/sim/program_payload.h"

namespace velmar::sim {
namespace {

constexpr size_t kRecordOverhead = 5;  // length, address high, address low, type, checksum
constexpr uint8_t kTypeData = 0x00;
constexpr uint8_t kTypeEndOfFile = 0x01;
constexpr uint8_t kTypeSegment = 0x02;
constexpr uint8_t kTypeLinear = 0x04;

}  // namespace

const char* RecordErrorName(RecordError error) {
  switch (error) {
    case RecordError::kNone:
      return "none";
    case RecordError::kTruncated:
      return "truncated record";
    case RecordError::kBadChecksum:
      return "bad record checksum";
    case RecordError::kBadAddressRecord:
      return "bad address record";
  }
  // Reached only by a value outside the enum; with no default case, a compiler can still warn
  // about an enumerator left out above.
  return "?";
}

PayloadSummary CProgramPayload::Check(std::span<const uint8_t> payload) const {
  // Walk moves the bases it is given, so it works on a copy here and bases_ stays put.
  AddressBases scratch = bases_;
  return Walk(payload, scratch, nullptr);
}

PayloadSummary CProgramPayload::Apply(std::span<const uint8_t> payload, const DataSink& sink) {
  return Walk(payload, bases_, &sink);
}

PayloadSummary CProgramPayload::Walk(std::span<const uint8_t> payload, AddressBases& bases,
                                     const DataSink* sink) {
  PayloadSummary summary;
  size_t pos = 0;
  while (pos < payload.size()) {
    const std::span<const uint8_t> rest = payload.subspan(pos);
    // The size test comes first so that rest[0] is read only when it exists. A length byte of 0x10
    // needs 5 + 16 = 21 bytes; with 20 left the record is truncated.
    if (rest.size() < kRecordOverhead || rest.size() < kRecordOverhead + rest[0]) {
      summary.error = RecordError::kTruncated;
      summary.errorOffset = pos;
      return summary;
    }
    const uint8_t length = rest[0];
    const std::span<const uint8_t> record = rest.first(kRecordOverhead + length);
    // The checksum byte is summed too, and the 8-bit sum wraps: 02 00 00 04 08 00 gives 0x0E, and
    // the checksum F2 makes it 0x100, which is 0 here.
    uint8_t sum = 0;
    for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
    const uint8_t type = record[3];
    if (sum != 0) {
      summary.error = RecordError::kBadChecksum;
    } else if ((type == kTypeSegment || type == kTypeLinear) && length != 2) {
      summary.error = RecordError::kBadAddressRecord;
    }
    // Both refusals leave before the record has touched the bases, the counts or the sink.
    if (!summary.ok()) {
      summary.errorOffset = pos;
      return summary;
    }

    const uint16_t field = static_cast<uint16_t>((record[1] << 8) | record[2]);
    const std::span<const uint8_t> data = record.subspan(4, length);
    switch (type) {
      case kTypeData:
        ++summary.dataRecords;
        summary.dataBytes += length;
        if (sink != nullptr) (*sink)(bases.linear + bases.segment + field, data);
        break;
      case kTypeSegment:
        // Setting one base clears the other, so the latest address record alone decides: segment
        // value 0x1000 gives base 0x10000, and field 0x0020 then lands at 0x10020.
        bases = {static_cast<uint32_t>((data[0] << 8) | data[1]) * 16, 0};
        break;
      case kTypeLinear:
        bases = {0, static_cast<uint32_t>((data[0] << 8) | data[1]) << 16};
        break;
      default:
        // End of file and the start-address records leave no base behind, as the host's own
        // image assembly assumes; otherwise both sides would place later data differently.
        if (type == kTypeEndOfFile) summary.endOfFile = true;
        bases = {};
        break;
    }
    ++summary.records;
    pos += record.size();
  }
  return summary;
}

}  // namespace velmar::sim
