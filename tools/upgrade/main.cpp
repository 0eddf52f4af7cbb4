// velmar-upgrade: the window's upgrade workflow without a window, for scripts and benches.
// stdout carries the result (the log, or with --json one JSON document); stderr the person's
// view (progress, messages, and with --json the log).
#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/loader_engine.h"
#include "image/hex_file.h"
#include "image/record_table.h"
#include "link/main_guard.h"
#include "tools/upgrade/fleet_console.h"
#include "tools/upgrade/fleet_targets.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/scan.h"
#include "tools/upgrade/terminal_output.h"
#include "tools/upgrade/upgrade_runner.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"
#include "workflow/upgrade_workflow.h"

#ifndef VELMAR_PROGRAM_VERSION
#define VELMAR_PROGRAM_VERSION "dev"
#endif

namespace {

constexpr int kExitUsage = 64;
constexpr uint16_t kMaxTries = 10;
// A resend sooner than the device writes a frame and answers duplicates its answers and runs
// the stream ahead; 200 ms is the shortest wait the protocol gives any command.
constexpr uint16_t kMinResendMs = 200;
constexpr uint16_t kMaxResendMs = 5000;
constexpr long kMaxCheckpointEvery = 100000;

std::atomic<bool> gInterrupted{false};
std::atomic<int> gSignal{0};
void OnSignal(int number) {
  gSignal = number;
  gInterrupted = true;
}

// A scan stopped by a signal exits as an upgrade stopped by it does.
int ScanExitCode(int code) {
  return code == 130 && gSignal != 0 ? 128 + gSignal : code;
}

void HandleSignals() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#ifndef _WIN32
  // A closed terminal ends the run as Ctrl-C does; under nohup the hang-up stays ignored.
  if (std::signal(SIGHUP, OnSignal) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
  // A reader that left early (| head, | grep -m1) must not kill an upgrade half way.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

class StderrReporter final : public velmar::ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view title) override {
    std::cerr << "velmar-upgrade: " << (title.empty() ? "Error" : title) << ": " << text << "\n";
  }
};

int Refuse(const std::string& message) {
  std::cerr << "velmar-upgrade: " << message << "\n";
  return kExitUsage;
}

// A whole decimal number within [low, high], or nothing.
std::optional<long> ParseNumber(const std::string& text, long low, long high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return {};
  const long value = std::stol(text);
  if (value < low || value > high) return {};
  return value;
}

void PrintInfo(const velmar::ImageFigures& image, bool json) {
  if (json) {
    std::cout << velmar::ImageJson(image).dump() << "\n";
    return;
  }
  if (image.file.empty()) {
    std::printf("firmware: %s\nrelease date: %s\n", velmar::kFirmwareVersion, velmar::kReleaseDate);
  } else {
    std::printf("firmware file: %s\n", image.file.c_str());
  }
  std::printf("records: %u\nframes: %u\n", image.records,
              (image.records + velmar::CLoaderEngine::kRecordsPerFrame - 1) /
                  velmar::CLoaderEngine::kRecordsPerFrame);
  std::printf("image start: 0x%08X\nimage length: %u\nimage crc: 0x%04X\n", image.start,
              image.length, image.crc);
}

// What the device is left with when an upgrade ends before its end; nothing when unchanged.
const char* LeftWith(const velmar::UpgradeReport& r) {
  if (r.mode != velmar::RunMode::Upgrade) return nullptr;
  if (r.outcome == velmar::Outcome::VerificationFailed)
    return "The Velmar's flash was erased again.";
  switch (r.failedAt) {
    case velmar::Step::Erasing:
      return "The Velmar's flash may be erased.";
    case velmar::Step::Programming:
      return "The Velmar's flash is erased and partly written.";
    case velmar::Step::Verifying:
      return "The Velmar holds the new firmware, not verified.";
    default:
      return nullptr;
  }
}

// The last word on stderr when a run did not get what it was asked for: what happened, and
// what the Velmar is left with.
void PrintEnd(const velmar::UpgradeReport& r, const std::string& where, int signal) {
  using velmar::Outcome;
  std::string text;
  switch (r.outcome) {
    case Outcome::Verified:
      return;
    case Outcome::NoResponse:
      text = (r.cause != velmar::SendError::None ? "cannot reach " : "no response from ") + where +
             " " + velmar::StepPhrase(r.failedAt);
      if (r.cause != velmar::SendError::None)
        text += std::string("\n  Every send of it failed: ") + velmar::SendErrorName(r.cause) + ".";
      break;
    case Outcome::VerificationFailed:
      text = r.mode == velmar::RunMode::Verify
                 ? "the Velmar does not hold this firmware"
                 : "verification failed: the Velmar's CRC differs from the image's";
      break;
    case Outcome::Interrupted:
      text = signal == SIGINT ? "interrupted " : signal == SIGTERM ? "terminated " : "stopped ";
      text += velmar::StepPhrase(r.failedAt);
      if (signal != SIGINT && signal != SIGTERM) text += ": the terminal was closed";
      break;
  }
  std::fprintf(stderr, "velmar-upgrade: %s\n", text.c_str());
  if (const char* left = LeftWith(r)) {
    std::fprintf(stderr,
                 "  %s\n  It stays in bootloader mode: run velmar-upgrade again to recover it.\n",
                 left);
  } else if (r.outcome == Outcome::Interrupted) {
    std::fprintf(stderr, "  Nothing was changed on the Velmar.\n");
  }
}

int UpgradeMain(int argc, char** argv) {
  CLI::App app{
      "Upgrades a Tarven Velmar in its bootloader mode to firmware 2.0.1 over UDP.\n"
      "Start the Velmar while holding F1 & F2 (hotspot mode, address 192.168.1.3) or\n"
      "F1 & F3 (client mode, its address on your network), then run this command.\n"
      "stdout carries the result: the log, or with --json one JSON document (the log\n"
      "then goes to stderr with the progress and the messages).\n"
      "Several Velmars at once: --address for each, or --addresses FILE. Each log\n"
      "line then starts with its device's address, and a table ends stdout; with\n"
      "--json, stdout holds one JSON document a line per device, then a summary line.",
      "velmar-upgrade"};
  app.footer(
      "Exit codes:\n"
      "  0    verified, and the start command sent (the device does not answer\n"
      "       it); --probe: the bootloader answered; --verify: the device holds\n"
      "       this firmware. Several devices: every one of them did (or, with\n"
      "       --skip-current, already held it)\n"
      "  1    no response from the device, or this PC cannot reach it (the\n"
      "       message says at which step); --scan: no bootloader answered\n"
      "  2    verification failed: the device's CRC differs from the image's;\n"
      "       --verify: the device does not hold this firmware\n"
      "  64   bad arguments, an address no device can have, a refused --hex\n"
      "       file or --scan range; nothing was sent\n"
      "  129  stopped: the terminal was closed (SIGHUP)\n"
      "  130  interrupted (Ctrl-C)\n"
      "  143  terminated (SIGTERM)\n"
      "Several devices (--address given twice or more, --addresses, --skip-current)\n"
      "exit with the worst code one of them got alone: 2 over 1 over 0. Each one's\n"
      "result is in the table, or in its JSON line.\n");
  app.set_version_flag("--version", std::string("velmar-upgrade ") + VELMAR_PROGRAM_VERSION +
                                        "\nembedded firmware " + velmar::kFirmwareVersion + " (" +
                                        velmar::kReleaseDate + ")");
  std::vector<std::string> addresses;
  std::string addressFile;
  std::string jobsText = std::to_string(velmar::kDefaultJobs);
  bool skipCurrent = false;
  std::string portText = std::to_string(velmar::kDefaultPort);
  std::string triesText = std::to_string(velmar::kDefaultRetryPolicy.programFrame.count);
  std::string resendText = std::to_string(velmar::kDefaultRetryPolicy.programFrame.delayMs);
  std::string hexPath;
  bool info = false;
  bool json = false;
  bool quiet = false;
  bool probe = false;
  bool verify = false;
  std::string scanRange;
  std::string checkpointText;
  bool resume = false;
  // Numbers are taken as text and checked here, so a refusal can say what is wrong.
  app.add_option("--address", addresses,
                 "IPv4 address of the Velmar, or IPv4:PORT; give it\nagain for each of several "
                 "Velmars")
      ->type_name("IPv4")
      ->default_str("192.168.1.3");
  app.add_option("--addresses", addressFile,
                 "upgrade the Velmars listed in FILE, one address\n(or address:port) a line; "
                 "# starts a comment")
      ->type_name("FILE");
  app.add_option("--jobs", jobsText,
                 "upgrade at most N of several Velmars at once\n(1 to " +
                     std::to_string(velmar::kMaxJobs) +
                     "; the default: as many as a 2-core PC\nstreams at full speed)")
      ->type_name("N")
      ->capture_default_str();
  auto* skipFlag = app.add_flag("--skip-current", skipCurrent,
                                "ask each Velmar's CRC first and leave the ones\nthat hold this "
                                "firmware alone (\"current\")");
  app.add_option("--port", portText, "UDP port of its bootloader (1 to 65535)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--hex", hexPath,
                 "upgrade with this Intel HEX release instead\nof the embedded 2.0.1")
      ->type_name("FILE");
  auto* infoFlag =
      app.add_flag("--info", info, "print the firmware's figures and exit; needs\nno device");
  auto* probeFlag = app.add_flag(
      "--probe", probe, "connect, print the bootloader's version and\ndisconnect; nothing erased");
  auto* verifyFlag =
      app.add_flag("--verify", verify,
                   "ask the device for its CRC of the image: does\nit hold this firmware? Nothing "
                   "erased or started")
          ->excludes(probeFlag)
          ->excludes(infoFlag)
          ->excludes(skipFlag);
  probeFlag->excludes(infoFlag);
  probeFlag->excludes(skipFlag);
  app.add_option("--tries", triesText,
                 "sends of each program frame, the first\nincluded (1 to " +
                     std::to_string(kMaxTries) + ")")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--resend-ms", resendText,
                 "wait this long for a program frame's answer\nbefore sending it again (" +
                     std::to_string(kMinResendMs) + " to " + std::to_string(kMaxResendMs) + ")")
      ->type_name("MS")
      ->capture_default_str();
  auto* scanOption =
      app.add_option(
             "--scan", scanRange,
             "list the bootloaders answering in a range (at most\na /16, e.g. 127.0.0.0/24) "
             "with their versions;\nexit 1 when none answered")
          ->type_name("CIDR")
          ->excludes("--verify")
          ->excludes(probeFlag)
          ->excludes(infoFlag);
  bool upgradeFound = false;
  app.add_flag("--upgrade", upgradeFound,
               "with --scan: then upgrade every Velmar that\nanswered, as with several --address")
      ->needs(scanOption);
  app.add_option("--checkpoint", checkpointText,
                 "every N program frames, after a resend and when a\nframe stays "
                 "unanswered, compare the Velmar's CRC\nwith what it should hold; go "
                 "back to the last\nmatch on a difference")
      ->type_name("N")
      ->excludes(probeFlag)
      ->excludes(verifyFlag)
      ->excludes(infoFlag);
  app.add_flag("--resume", resume,
               "no erase: find the frames the Velmar already\nholds and send the rest, with "
               "checkpoints\n(every " +
                   std::to_string(velmar::kResumeCheckpointEvery) +
                   " frames unless --checkpoint is given)")
      ->excludes(probeFlag)
      ->excludes(verifyFlag)
      ->excludes(infoFlag);
  app.add_flag("--json", json, "stdout: one JSON document with the result");
  app.add_flag("-q,--quiet", quiet, "no progress bar");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  // Everything is checked before the first datagram: a refused run sends nothing.
  const auto port = ParseNumber(portText, 1, 65535);
  if (!port) {
    return Refuse(portText.find_first_not_of("0123456789") == std::string::npos && !portText.empty()
                      ? "--port: not between 1 and 65535: " + portText
                      : "--port: not a number: " + portText);
  }
  // Given at all, even empty: a scan never falls through to an upgrade of --address.
  const bool scan = scanOption->count() > 0;
  if (std::string error; scan && !velmar::ParseScanRange(scanRange, error))
    return Refuse("--scan: " + error);
  if (scan && (!addresses.empty() || !addressFile.empty()))
    return Refuse(
        "--scan: the devices come from the range; --address and --addresses go "
        "without it");
  if (scan && !upgradeFound) {
    HandleSignals();
    return ScanExitCode(
        velmar::RunScan(scanRange, static_cast<uint16_t>(*port), json, gInterrupted));
  }
  const auto tries = ParseNumber(triesText, 1, kMaxTries);
  if (!tries)
    return Refuse("--tries: not a number from 1 to " + std::to_string(kMaxTries) + ": " +
                  triesText);
  const auto resendMs = ParseNumber(resendText, kMinResendMs, kMaxResendMs);
  if (!resendMs) {
    return Refuse("--resend-ms: not a number from " + std::to_string(kMinResendMs) + " to " +
                  std::to_string(kMaxResendMs) + ": " + resendText +
                  " (a resend sooner than the Velmar writes and answers a frame duplicates its "
                  "answers)");
  }
  const auto jobs = ParseNumber(jobsText, 1, velmar::kMaxJobs);
  if (!jobs)
    return Refuse("--jobs: not a number from 1 to " + std::to_string(velmar::kMaxJobs) + ": " +
                  jobsText);
  // What a scan found is upgraded as a fleet even when it is one device: its output then
  // reads the same however many answered.
  const bool fleet = addresses.size() > 1 || !addressFile.empty() || skipCurrent || upgradeFound;
  if (addresses.empty() && addressFile.empty() && !scan) addresses.push_back("192.168.1.3");
  velmar::CTargetList targets;
  for (const std::string& text : addresses) {
    std::string error;
    if (!targets.AddArgument(text, static_cast<uint16_t>(*port), error)) return Refuse(error);
  }
  if (!addressFile.empty()) {
    std::string error;
    if (!targets.AddFile(addressFile, static_cast<uint16_t>(*port), error)) return Refuse(error);
    if (targets.Targets().empty()) return Refuse("--addresses: no address in " + addressFile);
  }

  std::optional<long> checkpointEvery;
  if (!checkpointText.empty()) {
    checkpointEvery = ParseNumber(checkpointText, 1, kMaxCheckpointEvery);
    if (!checkpointEvery)
      return Refuse("--checkpoint: not a number of frames from 1 to " +
                    std::to_string(kMaxCheckpointEvery) + ": " + checkpointText);
  }

  velmar::CHexFile hexFile;
  velmar::RecordTable table = velmar::ReleaseTable();
  if (!hexPath.empty()) {
    velmar::HexError error;
    if (!hexFile.Read(hexPath, error)) {
      return Refuse(hexPath + (error.line > 0 ? ":" + std::to_string(error.line) : "") + ": " +
                    error.reason);
    }
    table = hexFile.Table();
  }

  if (scan) {
    // The list comes first, as --scan alone prints it; then the fleet's own output.
    std::vector<velmar::ScanHit> found;
    HandleSignals();
    const int code =
        velmar::RunScan(scanRange, static_cast<uint16_t>(*port), json, gInterrupted, &found);
    if (code != 0) return ScanExitCode(code);
    for (const velmar::ScanHit& hit : found) {
      std::string error;
      targets.AddArgument(velmar::DottedAddress(hit.address), static_cast<uint16_t>(*port), error);
    }
  }
  const uint32_t hostAddress = targets.Targets().front().address;
  const uint16_t devicePort = targets.Targets().front().port;
  const std::string address = velmar::DottedAddress(hostAddress);

  StderrReporter reporter;
  velmar::CLoaderEngine engine(table, reporter);
  velmar::ImageFigures image;
  image.file = hexPath;
  image.records = engine.RecordCount();
  engine.ImageRange(image.start, image.length, image.crc);
  if (info) {
    PrintInfo(image, json);
    return 0;
  }

  if (!scan) HandleSignals();
  velmar::RunOptions options;
  options.mode = probe    ? velmar::RunMode::Probe
                 : verify ? velmar::RunMode::Verify
                          : velmar::RunMode::Upgrade;
  options.retry.programFrame = {static_cast<uint16_t>(*tries), static_cast<uint16_t>(*resendMs)};
  options.firmwareName = hexPath;
  options.checkpointEvery = static_cast<uint32_t>(checkpointEvery.value_or(0));
  options.resume = resume;
  if (fleet) {
    velmar::FleetOptions fleetOptions{options, static_cast<int>(*jobs), skipCurrent};
    velmar::FleetConsoleOptions console{json, !quiet && IsTerminal(stderr), !quiet, image,
                                        options.retry.programFrame};
    return velmar::RunFleet(table, targets.Targets(), fleetOptions, console, gInterrupted, gSignal);
  }
  // With --json the log joins the person's view on stderr, and stdout holds the document alone.
  velmar::CTerminalOutput output(json ? stderr : stdout, stderr, !quiet && IsTerminal(stderr),
                                 !quiet);
  velmar::CUpgradeRunner runner(engine, output, options);
  const velmar::UpgradeReport report = runner.Run(hostAddress, devicePort, gInterrupted);
  output.EndProgress();
  const int signal = gSignal;
  const int exitCode = report.outcome == velmar::Outcome::Interrupted && signal != 0
                           ? 128 + signal
                           : velmar::ExitCode(report.outcome);
  PrintEnd(report, address + ":" + std::to_string(devicePort), signal);
  if (json) {
    velmar::RunSettings settings{address, devicePort, options.retry.programFrame};
    std::cout << velmar::ReportJson(report, settings, image, exitCode).dump() << std::endl;
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  return velmar::GuardMain("velmar-upgrade", [&] { return UpgradeMain(argc, argv); });
}
