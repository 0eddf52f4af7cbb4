// velmar-upgrade: the window's upgrade workflow without a window, for scripts and benches.
#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <io.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <iostream>

#include "engine/loader_engine.h"
#include "image/record_table.h"
#include "tools/upgrade/terminal_output.h"
#include "tools/upgrade/upgrade_runner.h"
#include "workflow/upgrade_workflow.h"

namespace {

std::atomic<bool> gInterrupted{false};
void OnSignal(int) {
  gInterrupted = true;
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

constexpr int kExitUsage = 64;

class StderrReporter final : public velmar::ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view title) override {
    std::cerr << "velmar-upgrade: " << (title.empty() ? "Error" : title) << ": " << text << "\n";
  }
};

void PrintInfo(velmar::CLoaderEngine& engine) {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  engine.ImageRange(start, length, crc);
  const uint32_t records = engine.RecordCount();
  std::printf("firmware: %s\nrelease date: %s\nrecords: %u\nframes: %u\n", velmar::kFirmwareVersion,
              velmar::kReleaseDate, records,
              (records + velmar::CLoaderEngine::kRecordsPerFrame - 1) /
                  velmar::CLoaderEngine::kRecordsPerFrame);
  std::printf("image start: 0x%08X\nimage length: %u\nimage crc: 0x%04X\n", start, length, crc);
}

void PrintJson(const velmar::UpgradeReport& r) {
  const char* outcome = "no-response";
  switch (r.outcome) {
    case velmar::Outcome::Verified:
      outcome = "verified";
      break;
    case velmar::Outcome::NoResponse:
      outcome = "no-response";
      break;
    case velmar::Outcome::VerificationFailed:
      outcome = "verification-failed";
      break;
    case velmar::Outcome::Interrupted:
      outcome = "interrupted";
      break;
  }
  const double programming = r.phaseSeconds[2];
  const double rate = programming > 0 ? static_cast<double>(r.counters.bytesSent) / programming : 0;
  std::printf("{\"outcome\":\"%s\",\"exit_code\":%d,", outcome, velmar::ExitCode(r.outcome));
  if (r.outcome == velmar::Outcome::NoResponse)
    std::printf("\"failed_at\":\"%s\",", velmar::StepName(r.failedAt));
  if (r.versionMajor >= 0)
    std::printf("\"bootloader_version\":\"%d.%d\",", r.versionMajor, r.versionMinor);
  else
    std::printf("\"bootloader_version\":null,");
  std::printf(
      "\"seconds\":{\"connect\":%.3f,\"erase\":%.3f,\"program\":%.3f,\"verify_and_start\":%.3f,"
      "\"total\":%.3f},",
      r.phaseSeconds[0], r.phaseSeconds[1], r.phaseSeconds[2], r.phaseSeconds[3], r.totalSeconds);
  std::printf(
      "\"records\":%u,\"frames_sent\":%llu,\"program_frames\":%llu,\"resends\":%llu,"
      "\"bytes_sent\":%llu,\"program_bytes_per_second\":%.0f}\n",
      r.records, static_cast<unsigned long long>(r.counters.sends),
      static_cast<unsigned long long>(r.counters.programFrames),
      static_cast<unsigned long long>(r.counters.resends),
      static_cast<unsigned long long>(r.counters.bytesSent), rate);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Upgrades a Tarven Velmar in its bootloader mode to firmware 2.0.1 over UDP.\n"
      "Start the Velmar while holding F1 & F2 (hotspot mode, address 192.168.1.3) or\n"
      "F1 & F3 (client mode, its address on your network), then run this command.\n\n"
      "Exit codes:\n"
      "  0    verified, and the start command sent (the device does not answer it)\n"
      "  1    no response from the device (the message says at which step)\n"
      "  2    verification failed: the device's CRC differs from the image's\n"
      "  64   bad arguments\n"
      "  130  interrupted (Ctrl-C)\n",
      "velmar-upgrade"};
  std::string address = "192.168.1.3";
  int port = velmar::kDefaultPort;
  bool info = false;
  bool json = false;
  bool quiet = false;
  app.add_option("--address", address, "IPv4 address of the Velmar")->capture_default_str();
  app.add_option("--port", port, "UDP port of its bootloader")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_flag("--info", info, "print the embedded firmware's figures and exit; needs no device");
  app.add_flag("--json", json, "print a JSON summary of the upgrade at the end");
  app.add_flag("-q,--quiet", quiet, "no progress bar");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    std::cerr << "velmar-upgrade: --address: not an IPv4 address: " << address << "\n";
    return kExitUsage;
  }

  StderrReporter reporter;
  velmar::CLoaderEngine engine(velmar::ReleaseTable(), reporter);
  if (info) {
    PrintInfo(engine);
    return 0;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  velmar::CTerminalOutput output(stdout, stderr, !quiet && StderrIsTerminal(), !quiet);
  velmar::CUpgradeRunner runner(engine, output);
  const velmar::UpgradeReport report =
      runner.Run(ntohl(parsed.s_addr), static_cast<uint16_t>(port), gInterrupted);
  output.EndProgress();
  switch (report.outcome) {
    case velmar::Outcome::NoResponse:
      std::fprintf(stderr, "velmar-upgrade: no response from %s:%d at the %s\n", address.c_str(),
                   port, velmar::StepName(report.failedAt));
      break;
    case velmar::Outcome::VerificationFailed:
      std::fprintf(stderr, "velmar-upgrade: verification failed; the flash was erased again\n");
      break;
    case velmar::Outcome::Interrupted:
      std::fprintf(stderr, "velmar-upgrade: interrupted\n");
      break;
    case velmar::Outcome::Verified:
      break;
  }
  if (json) PrintJson(report);
  return velmar::ExitCode(report.outcome);
}
