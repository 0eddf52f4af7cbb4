// Runs N seeded upgrades against the simulator and prints the soak table.
//   velmar_soak [RUNS] [FIRST_SEED] [JOBS] [TRIES RESEND_MS]
// TRIES and RESEND_MS give the program stream other tries, as velmar-upgrade's --tries and
// --resend-ms do.
// JOBS runs go on at once (each has its own simulator, engine and port); a run mostly waits on
// loopback, so two or three share a small machine well. Exits 1 if any run's outcome was wrong
// or hung.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/reliability/soak.h"

namespace {

void PrintRun(long number, const velmar::SoakRun& run) {
  std::fprintf(stderr, "run %ld seed %llu: %s in %.2f s%s%s\n", number,
               static_cast<unsigned long long>(run.seed),
               run.report.outcome == velmar::Outcome::Verified ? "verified" : "failed", run.seconds,
               run.wrong.empty() ? "" : " WRONG: ", run.wrong.c_str());
  if (run.wrong.empty()) return;
  const auto& st = run.stats;
  auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(stderr,
               "  frames by code 1-5: %llu %llu %llu %llu %llu, datagrams in %llu, bad %llu; "
               "lost in %llu (%llu start), lost out %llu, corrupted %llu, duplicated %llu, "
               "other code %llu (%llu as a CRC answer)\n",
               n(st.framesByCommand[1]), n(st.framesByCommand[2]), n(st.framesByCommand[3]),
               n(st.framesByCommand[4]), n(st.framesByCommand[5]), n(st.datagramsIn),
               n(st.badFrames), n(st.faults.lostIn), n(st.faults.lostStarts), n(st.faults.lostOut),
               n(st.faults.corrupted), n(st.faults.duplicated), n(st.faults.otherCode),
               n(st.faults.otherCodeCrc));
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
  const unsigned long long first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const long jobs = std::clamp(argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1L, 1L, 16L);
  velmar::Tries programFrame = velmar::kDefaultRetryPolicy.programFrame;
  if (argc > 5) {
    programFrame.count = static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 10));
    programFrame.delayMs = static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 10));
  }
  std::fprintf(stderr, "program frames: %u tries, %u ms apart\n", programFrame.count,
               programFrame.delayMs);

  velmar::CSoak soak;
  std::mutex lock;
  std::atomic<long> next{0};
  long done = 0;
  auto worker = [&] {
    for (long i = next++; i < runs; i = next++) {
      const unsigned long long seed = first + static_cast<unsigned long long>(i);
      velmar::SoakRun run = velmar::CSoak::RunOne(seed, programFrame, velmar::CSoak::FlowFor(seed));
      std::scoped_lock guard(lock);
      PrintRun(++done, run);
      soak.Add(std::move(run));
    }
  };
  std::vector<std::thread> workers;
  for (long j = 0; j < jobs; ++j) workers.emplace_back(worker);
  for (auto& w : workers) w.join();

  std::fputs(soak.Table().c_str(), stdout);
  return soak.Wrong() == 0 && soak.Hangs() == 0 ? 0 : 1;
}
