// velmar-sim: a bootloader simulator on UDP, so an upgrade can be tried without a device.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "tools/sim/bootloader_sim.h"

namespace {

constexpr int kExitUsage = 64;        // EX_USAGE
constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the address could not be bound

volatile std::sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) {
  gStopSignal = signal;
}

// "MAJOR.MINOR", each 0 to 255.
bool ParseVersion(const std::string& text, uint8_t& major, uint8_t& minor) {
  unsigned a = 0, b = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) return false;
  major = static_cast<uint8_t>(a);
  minor = static_cast<uint8_t>(b);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using velmar::sim::SimOptions;
  SimOptions options;
  options.quiet = false;
  std::string version = "1.4";
  bool exitAfterRun = false;

  CLI::App app{
      "velmar-sim: answers the Velmar bootloader protocol on UDP like a device in bootloader\n"
      "mode, keeps a model of its flash, and injects seeded, repeatable faults.\n"
      "Prints one line per event, a summary at exit (SIGINT/SIGTERM end it cleanly).\n"
      "Exit codes: 0 done, 64 bad option, 69 the address could not be bound."};
  app.option_defaults()->always_capture_default();
  auto probability = CLI::Range(0.0, 1.0);

  app.add_option("--bind", options.bindAddress, "IPv4 address to listen on")->check(CLI::ValidIPV4);
  app.add_option("--port", options.port, "UDP port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--version", version, "bootloader version to answer, MAJOR.MINOR")
      ->check([](const std::string& text) {
        uint8_t major = 0, minor = 0;
        return ParseVersion(text, major, minor) ? std::string{}
                                                : "expected MAJOR.MINOR, each 0 to 255";
      });
  app.add_option("--erase-ms", options.eraseTimeMs, "answer an erase after this many ms");
  app.add_option("--seed", options.seed, "seed of the fault generator; same seed, same faults");
  app.add_option("--loss-in", options.lossIn, "probability an incoming datagram is dropped")
      ->check(probability);
  app.add_option("--loss-out", options.lossOut, "probability a reply is dropped")
      ->check(probability);
  app.add_option("--duplicate", options.duplicate, "probability a reply is sent twice")
      ->check(probability);
  int duplicateOnly = 0;  // a number, not a character, in the help and on the command line
  app.add_option("--duplicate-only", duplicateOnly,
                 "duplicate only the answers to this command (1 to 5); default: any")
      ->check(CLI::Range(1, 5));
  app.add_option("--corrupt", options.corrupt, "probability one bit of a reply is flipped")
      ->check(probability);
  app.add_option("--split", options.split, "probability a reply is split over two datagrams")
      ->check(probability);
  app.add_option("--latency-ms", options.latencyMs, "delay every reply by this many ms");
  app.add_option("--jitter-ms", options.jitterMs, "add up to this many ms more, at random");
  app.add_flag("--other-port", options.otherPort, "send replies from a second socket's port");
  app.add_option("--other-code", options.otherCode,
                 "probability a reply carries another command code (0 to 5), with a valid CRC")
      ->check(probability);
  app.add_flag("--silent", options.silent, "never answer (frames are still counted)");
  app.add_option("--stop-after", options.stopAfterFrames,
                 "answer this many good frames, then go silent (-1: never)")
      ->check(CLI::Range(int64_t{-1}, INT64_MAX));
  app.add_flag("--wrong-crc", options.wrongCrc, "answer CRC requests with a wrong CRC");
  app.add_flag("--quiet", options.quiet, "no event lines; the summary is still printed");
  app.add_option("--dump", options.dumpPath,
                 "write the programmed flash as Intel HEX at run-app and at exit");
  app.add_flag("--exit-after-run", exitAfterRun, "end after the application was started");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  ParseVersion(version, options.versionMajor, options.versionMinor);
  options.duplicateOnly = static_cast<uint8_t>(duplicateOnly);

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  velmar::sim::CBootloaderSim sim(options);
  if (!sim.Start()) {
    std::cerr << "velmar-sim: cannot listen on " << options.bindAddress << ":" << options.port
              << "\n";
    return kExitUnavailable;
  }
  std::cout << "velmar-sim listening on " << options.bindAddress << ":" << sim.Port() << "\n"
            << std::flush;

  using namespace std::chrono_literals;
  while (gStopSignal == 0) {
    if (exitAfterRun && sim.WaitForAppStarted(50ms)) {
      // Give the run-app reply its latency before the socket closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(options.latencyMs + options.jitterMs) +
                                  50ms);
      break;
    }
    if (!exitAfterRun) std::this_thread::sleep_for(50ms);
  }
  sim.Stop();
  std::cout << velmar::sim::FormatSummary(sim.Stats()) << std::flush;
  return 0;
}
