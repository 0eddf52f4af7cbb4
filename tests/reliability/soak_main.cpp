// Runs N seeded upgrades against the simulator and prints the soak table.
//   velmar_soak [RUNS] [FIRST_SEED]
// Exits 1 if any run's outcome was wrong or hung.
#include <cstdio>
#include <cstdlib>

#include "tests/reliability/soak.h"

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
  const unsigned long long first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  velmar::CSoak soak;
  for (long i = 0; i < runs; ++i) {
    velmar::SoakRun run = velmar::CSoak::RunOne(first + static_cast<unsigned long long>(i));
    std::fprintf(stderr, "run %ld seed %llu: %s in %.2f s%s%s\n", i + 1,
                 static_cast<unsigned long long>(run.seed),
                 run.report.outcome == velmar::Outcome::Verified ? "verified" : "failed",
                 run.seconds, run.wrong.empty() ? "" : " WRONG: ", run.wrong.c_str());
    if (!run.wrong.empty()) {
      const auto& st = run.stats;
      std::fprintf(stderr,
                   "  frames by code 1-5: %llu %llu %llu %llu %llu, datagrams in %llu, bad %llu; "
                   "lost in %llu, lost out %llu, corrupted %llu, duplicated %llu\n",
                   static_cast<unsigned long long>(st.framesByCommand[1]),
                   static_cast<unsigned long long>(st.framesByCommand[2]),
                   static_cast<unsigned long long>(st.framesByCommand[3]),
                   static_cast<unsigned long long>(st.framesByCommand[4]),
                   static_cast<unsigned long long>(st.framesByCommand[5]),
                   static_cast<unsigned long long>(st.datagramsIn),
                   static_cast<unsigned long long>(st.badFrames),
                   static_cast<unsigned long long>(st.faults.lostIn),
                   static_cast<unsigned long long>(st.faults.lostOut),
                   static_cast<unsigned long long>(st.faults.corrupted),
                   static_cast<unsigned long long>(st.faults.duplicated));
    }
    soak.Add(std::move(run));
  }
  std::fputs(soak.Table().c_str(), stdout);
  return soak.Wrong() == 0 && soak.Hangs() == 0 ? 0 : 1;
}
