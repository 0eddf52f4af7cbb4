// Walks arbitrary program payloads the way the simulated device does. Checking and applying
// must agree, every read must stay inside the payload, and checking must change nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/sim/program_payload.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmar::sim::AddressBases;
  using velmar::sim::CProgramPayload;
  FuzzedDataProvider in(data, size);
  AddressBases start;
  start.segment = in.ConsumeIntegral<uint16_t>() * 16u;
  start.linear = static_cast<uint32_t>(in.ConsumeIntegral<uint16_t>()) << 16;
  // The rest is copied into a buffer of its own size, so ASan sees any read past its end.
  const std::vector<uint8_t> payload = in.ConsumeRemainingBytes<uint8_t>();

  CProgramPayload walker;
  walker.SetBases(start);
  const auto checked = walker.Check(payload);
  Require(walker.Bases() == start);

  uint32_t calls = 0;
  uint64_t bytes = 0;
  const auto applied = walker.Apply(payload, [&](uint32_t, std::span<const uint8_t> record) {
    ++calls;
    bytes += record.size();
    Require(record.data() >= payload.data() &&
            record.data() + record.size() <= payload.data() + payload.size());
  });
  Require(applied.error == checked.error && applied.errorOffset == checked.errorOffset);
  Require(applied.records == checked.records && applied.dataRecords == checked.dataRecords);
  Require(applied.dataBytes == checked.dataBytes && applied.endOfFile == checked.endOfFile);
  Require(calls == applied.dataRecords && bytes == applied.dataBytes);
  Require(applied.records >= applied.dataRecords);
  if (!applied.ok()) Require(applied.errorOffset < payload.size());
  // Every record is at least five bytes long.
  Require(uint64_t{applied.records} * 5 <= payload.size());
  return 0;
}
