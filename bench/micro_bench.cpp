// Micro-benchmarks of the work the program does per frame and per upgrade, all on the
// release table that ships inside the program.
#include <benchmark/benchmark.h>

#include <array>
#include <span>

#include "engine/loader_engine.h"
#include "image/image_reader.h"
#include "image/record_table.h"
#include "link/commands.h"
#include "link/crc16.h"
#include "link/link_reporter.h"
#include "link/transport.h"
#include "upgrade/checkpoint_policy.h"
#include "upgrade/stream_layout.h"

namespace {

using velmar::CImageReader;

// Stands in for the network: every send succeeds and no receive brings data, so an engine built on
// it can be timed without sockets or a peer.
class NullTransport final : public velmar::ITransport {
 public:
  // The assignment is also the result, so opening succeeds whatever the port and address.
  bool Open(uint16_t, uint32_t) override { return open_ = true; }
  bool IsOpen() override { return open_; }
  uint32_t ReceiveTimeoutMs() const override { return 10; }  // the UDP link's
  void Close() override { open_ = false; }
  uint16_t Receive(uint8_t*, uint16_t) override { return 0; }
  velmar::SendError Send(const uint8_t*, uint16_t) override { return velmar::SendError::None; }

 private:
  bool open_ = false;
};

// The bytes of the release's image range, as the device is asked to check them.
std::span<const uint8_t> ImageRangeBytes(CImageReader& reader, uint16_t& crc) {
  uint32_t start = 0;
  uint32_t length = 0;
  reader.ComputeImageRange(start, length, crc);
  // Image() begins at kImageWindowBase, so a device address becomes an index by subtracting it: a
  // start 0x100 above the base gives offset 0x100. The span points into the reader's memory, so
  // the reader must outlive it.
  const uint32_t offset = start - velmar::kImageWindowBase;
  return std::span(reader.Image()).subspan(offset, length);
}

void BM_ComputeCrc16_ImageRange(benchmark::State& state) {
  CImageReader reader(velmar::ReleaseTable());
  uint16_t expected = 0;
  const auto bytes = ImageRangeBytes(reader, expected);
  // Checked once before timing, so a CRC routine that is fast but disagrees with the reader's
  // result is reported as an error and not as a figure.
  if (velmar::ComputeCrc16(bytes) != expected) {
    state.SkipWithError("CRC of the range differs from ComputeImageRange's");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(velmar::ComputeCrc16(bytes));
  // Bytes per iteration times iterations lets the library report throughput beside the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.counters["range_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ComputeCrc16_ImageRange)->Unit(benchmark::kMillisecond);

void BM_ReadRecord_WholeTable(benchmark::State& state) {
  CImageReader reader(velmar::ReleaseTable());
  // One buffer of the largest record size serves the whole table, each record overwriting the one
  // before.
  std::array<uint8_t, velmar::kMaxRecordBytes> record{};
  uint64_t bytes = 0;
  for (auto _ : state) {
    // ReadRecord moves the row index on, so without the rewind every iteration after the first
    // would find the table at its end and time an empty loop.
    reader.Rewind();
    // Reset on each pass, so the check after the loop looks at the last pass alone.
    bytes = 0;
    while (reader.RowIndex() < reader.RowCount()) bytes += reader.ReadRecord(record.data());
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes == 0) state.SkipWithError("the table gave no record");
  // An item is one table row, which makes the reported rate rows per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * reader.RowCount());
  state.counters["rows"] = reader.RowCount();
}
BENCHMARK(BM_ReadRecord_WholeTable)->Unit(benchmark::kMillisecond);

void BM_ComputeImageRange(benchmark::State& state) {
  // Built outside the timed loop, so the cost of setting up the reader is left out and only the
  // range computation is measured.
  CImageReader reader(velmar::ReleaseTable());
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  for (auto _ : state) {
    reader.ComputeImageRange(start, length, crc);
    benchmark::DoNotOptimize(crc);
  }
  if (length == 0) state.SkipWithError("empty image range");
  state.counters["length"] = length;
}
BENCHMARK(BM_ComputeImageRange)->Unit(benchmark::kMillisecond);

void BM_BuildCommand_ProgramFrame(benchmark::State& state) {
  NullTransport transport;
  // StartWorker is not called, so no worker thread competes with the loop and the figure is the
  // cost of building a frame.
  velmar::CLoaderEngine engine(velmar::ReleaseTable(), velmar::SystemClock(), transport);
  // Loaded ahead of the loop, as program frames take their data from the image, and so not timed.
  engine.LoadImageReader();
  // Outside a reply the build rewinds, so every iteration builds the image's first frame.
  for (auto _ : state) {
    if (!engine.BuildCommand(velmar::CMD_PROGRAM, 3, 500)) {
      state.SkipWithError("no program frame built");
      break;
    }
  }
  state.counters["frame_bytes"] = engine.State().transmitLength;
}
BENCHMARK(BM_BuildCommand_ProgramFrame);

}  // namespace

// A checkpoint's host side: the CRC of the span the frames since the last match wrote, as the
// device should hold it (velmar-upgrade --checkpoint 64).
void BM_CheckpointExpected_64Frames(benchmark::State& state) {
  const velmar::CStreamLayout layout(velmar::ReleaseTable());
  velmar::CCheckpointPolicy policy(layout, 64);
  // Start gives the frame at which the stream first pauses for a checkpoint; each answer below
  // gives the next pause.
  uint32_t frame = policy.Start(0);
  for (auto _ : state) {
    if (frame >= layout.Frames()) {
      // Starting over at the end of the stream is bookkeeping for the benchmark, so the clock is
      // stopped around it.
      state.PauseTiming();
      frame = policy.Start(0);
      state.ResumeTiming();
    }
    // Stop works out the CRC the device should hold. Handing that same value back plays a device
    // whose check matches, so the policy moves on to the next span.
    const auto ask = policy.Stop(frame);
    frame = policy.Answer(ask.crc).pauseAt;
  }
}
BENCHMARK(BM_CheckpointExpected_64Frames)->Unit(benchmark::kMillisecond);

void BM_StreamLayout_Release(benchmark::State& state) {
  // Each iteration builds a layout from the table and destroys it again, so both are in the
  // figure.
  for (auto _ : state) benchmark::DoNotOptimize(velmar::CStreamLayout(velmar::ReleaseTable()));
}
BENCHMARK(BM_StreamLayout_Release)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
