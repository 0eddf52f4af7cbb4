/*
 * Checks how a payload of address and data records turns into flash writes. Each test builds its
 * bytes with the shared record helpers, walks them with a CProgramPayload and compares the writes
 * or the returned summary. The walker carries its address bases from record to record and on into
 * the next payload, so a test that needs a clean start makes a new walker or calls Reset. Apply
 * hands out writes and moves the bases; Check returns the same summary type and leaves them alone.
 */
#include "tools/sim/program_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "tests/sim/test_records.h"

namespace velmar::sim {
namespace {

using test::Data;
using test::EndOfFile;
using test::Linear;
using test::Payload;
using test::Record;

using Write = std::pair<uint32_t, std::vector<uint8_t>>;

// Keeps each write as an address with its own copy of the bytes, so the result does not depend on
// the span passed to the callback.
std::vector<Write> ApplyCollecting(CProgramPayload& walker, std::span<const uint8_t> payload,
                                   PayloadSummary* summary = nullptr) {
  std::vector<Write> writes;
  const PayloadSummary s = walker.Apply(payload, [&](uint32_t address, std::span<const uint8_t> d) {
    writes.emplace_back(address, std::vector<uint8_t>(d.begin(), d.end()));
  });
  if (summary != nullptr) *summary = s;
  return writes;
}

TEST(ProgramPayload, PlacesDataRecordsByTheAddressRecordsBeforeThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::vector<Write> writes;
  };
  // A linear base is shifted left by 16 bits and a segment base by 4: 0x1D00 with offset 0x0010
  // gives 0x1D000010, and 0x1000 with 0x0005 gives 0x10005. In the replacement case 0x0020 gives
  // 0x200 + 1 = 0x201; a linear base left in place would give 0x1D000201.
  const Case cases[] = {
      {"no base", Payload({Data(0x1234, {1, 2})}), {{0x1234, {1, 2}}}},
      {"linear", Payload({Linear(0x1D00), Data(0x0010, {3})}), {{0x1D000010, {3}}}},
      {"segment", Payload({Record(0x02, 0, {0x10, 0x00}), Data(0x0005, {4})}), {{0x10005, {4}}}},
      {"segment replaces linear",
       Payload({Linear(0x1D00), Record(0x02, 0, {0x00, 0x20}), Data(0x0001, {5})}),
       {{0x201, {5}}}},
      {"end of file clears the bases",
       Payload({Linear(0x1D00), EndOfFile(), Data(0x0002, {6})}),
       {{0x0002, {6}}}},
      {"start address record clears the bases",
       Payload({Linear(0x1D00), Record(0x05, 0, {0x9D, 0, 0x10, 0}), Data(0x0003, {7})}),
       {{0x0003, {7}}}},
      {"empty data record", Payload({Linear(0x1FC0), Data(0xFFF0, {})}), {{0x1FC0FFF0, {}}}},
  };
  for (const Case& c : cases) {
    CProgramPayload walker;
    PayloadSummary summary;
    EXPECT_EQ(ApplyCollecting(walker, c.payload, &summary), c.writes) << c.name;
    EXPECT_TRUE(summary.ok()) << c.name;
  }
}

TEST(ProgramPayload, KeepsTheBasesFromOnePayloadToTheNext) {
  CProgramPayload walker;
  const auto first = Payload({Linear(0x1D00)});
  const auto second = Payload({Data(0x0100, {9})});
  EXPECT_TRUE(ApplyCollecting(walker, first).empty());
  EXPECT_EQ(ApplyCollecting(walker, second), (std::vector<Write>{{0x1D000100, {9}}}));
  walker.Reset();
  EXPECT_EQ(ApplyCollecting(walker, second), (std::vector<Write>{{0x0100, {9}}}));
}

TEST(ProgramPayload, CheckLeavesTheBasesAsTheyWere) {
  CProgramPayload walker;
  walker.SetBases({0, 0x1D000000});
  // The end-of-file record would zero the bases if Check kept its changes, so the nonzero base set
  // above exposes a leak.
  const PayloadSummary s = walker.Check(Payload({Linear(0x1FC0), Data(0, {1, 2, 3}), EndOfFile()}));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.records, 3u);
  EXPECT_EQ(s.dataRecords, 1u);
  EXPECT_EQ(s.dataBytes, 3u);
  EXPECT_TRUE(s.endOfFile);
  EXPECT_EQ(walker.Bases(), (AddressBases{0, 0x1D000000}));
}

TEST(ProgramPayload, FindsTheBrokenRecordAndAppliesOnlyTheOnesBeforeIt) {
  auto badSum = Data(0x0010, {1, 2, 3});
  badSum.back() ^= 0x01;
  auto longLinear = Record(0x04, 0, {0x1D, 0x00, 0x00, 0x00});
  const auto good = Data(0x0000, {0xAA});
  struct Case {
    const char* name;
    std::vector<uint8_t> broken;
    RecordError error;
  };
  // The row with its data cut short declares 0x10 bytes, so it needs 21 with header and checksum
  // but has 9.
  const Case cases[] = {
      {"bad checksum", badSum, RecordError::kBadChecksum},
      {"header cut short", {0x02, 0x00, 0x00}, RecordError::kTruncated},
      {"data cut short", {0x10, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5}, RecordError::kTruncated},
      {"address record of four bytes", longLinear, RecordError::kBadAddressRecord},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload = good;
    payload.insert(payload.end(), c.broken.begin(), c.broken.end());
    CProgramPayload walker;
    const PayloadSummary checked = walker.Check(payload);
    EXPECT_EQ(checked.error, c.error) << c.name;
    // The offset is where the broken record begins, not where the fault inside it was noticed: 5 +
    // 1 = 6 here.
    EXPECT_EQ(checked.errorOffset, good.size()) << c.name;
    EXPECT_EQ(checked.records, 1u) << c.name;
    PayloadSummary applied;
    EXPECT_EQ(ApplyCollecting(walker, payload, &applied), (std::vector<Write>{{0, {0xAA}}}))
        << c.name;
    EXPECT_EQ(applied.error, c.error) << c.name;
  }
}

TEST(ProgramPayload, TakesEveryPrefixAtARecordBoundaryAndRefusesTheRestAsTruncated) {
  const auto full = Payload({Linear(0x1D00), Data(0xFFF8, std::vector<uint8_t>(16, 0x5A)),
                             Data(0x0000, {}), EndOfFile()});
  std::vector<size_t> boundaries = {0};
  // A record takes its length byte's count plus 5 bytes of header and checksum. The sizes here are
  // 7, 21, 5 and 5, so the boundaries are 0, 7, 28, 33 and 38, and an empty payload is complete.
  for (size_t pos = 0; pos < full.size(); pos += 5u + full[pos])
    boundaries.push_back(pos + 5u + full[pos]);
  for (size_t n = 0; n <= full.size(); ++n) {
    // An exact-size copy, so a read past the span is a read past the allocation.
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    const bool atBoundary = std::ranges::find(boundaries, n) != boundaries.end();
    const PayloadSummary s = CProgramPayload().Check(prefix);
    EXPECT_EQ(s.error, atBoundary ? RecordError::kNone : RecordError::kTruncated) << n;
  }
}

}  // namespace
}  // namespace velmar::sim
