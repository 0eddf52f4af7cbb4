#include "tools/upgrade/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "tools/cli_help.h"
#include "tools/upgrade/firmware_signature.h"
#include "upgrade/decimal.h"
#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"
#include "workflow/upgrade_workflow.h"

#ifndef VELMAR_PROGRAM_VERSION
#define VELMAR_PROGRAM_VERSION "dev"
#endif

namespace velmar {
namespace {

constexpr uint32_t kMaxTries = 10;
// A resend sooner than the device writes a frame and answers duplicates its answers and runs
// the stream ahead; 200 ms is the shortest wait the protocol gives any command.
constexpr uint32_t kMinResendMs = 200;
constexpr uint32_t kMaxResendMs = 5000;
constexpr uint32_t kMaxCheckpointEvery = 100000;
constexpr char kDefaultAddress[] = "192.168.1.3";
// Far above any fleet one run upgrades; a /16 scan finds at most 65,534.
constexpr uint32_t kMaxRolloutCount = 65536;
constexpr size_t kSha256Digits = 64;
constexpr std::string_view kProgramName = "velmar-upgrade: ";

// --json anywhere among the arguments, as CLI11 would take it, even when they are refused
// before CLI11 gets that far.
bool AsksForJson(int argc, const char* const* argv) {
  return std::any_of(argv + std::min(argc, 1), argv + argc, [](const char* arg) {
    const std::string_view text(arg);
    return text == "--json" || text.rfind("--json=", 0) == 0;
  });
}

bool IsSha256Text(const std::string& text) {
  return text.size() == kSha256Digits && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An empty FILE is no file: taken as "not given", it would keep no record or use the
// embedded release without a word.
CLI::Validator NotEmptyName() {
  return CLI::Validator(
      [](std::string& text) { return text.empty() ? "an empty name names no file" : ""; }, "");
}

// A number from `low` to `high`; otherwise the refusal `say` words for the text given, told
// whether it was a number at all.
CLI::Validator NumberFrom(uint32_t low, uint32_t high,
                          std::function<std::string(const std::string&, bool)> say) {
  return CLI::Validator(
      [low, high, say = std::move(say)](std::string& text) -> std::string {
        const auto value = ParseDecimal(text);
        if (value && *value >= low && *value <= high) return {};
        return say(text, value.has_value());
      },
      "");
}

// One refusal whether the text is no number or one out of range.
CLI::Validator NumberFrom(uint32_t low, uint32_t high, const std::string& words) {
  return NumberFrom(low, high, [words](const std::string& text, bool) { return words + text; });
}

std::string Range(uint32_t low, uint32_t high) {
  return "from " + std::to_string(low) + " to " + std::to_string(high);
}

ParseResult Refused(bool json, const std::string& reason) {
  ParseResult result;
  result.exitCode = kExitUsage;
  result.json = json;
  result.reason = reason;
  // Within 80 columns as every other line; the JSON's reason stays one line.
  result.error = WrapLines(std::string(kProgramName) + reason) + "\n";
  return result;
}

// What the options say between themselves, in the words a refusal gives; nothing when they
// agree. `given` tells whether an option was on the command line at all.
struct Given {
  bool info, probe, verify, dryRun, scan, upgradeFound, signature, publicKey;
  bool canary, maxFailures, report, log;
  size_t addresses;
  bool addressFile;
};

std::optional<std::string> Disagreement(const Given& g) {
  // A scan never upgrades --address: the devices it upgrades are the ones that answered.
  if (g.scan && (g.addresses > 0 || g.addressFile))
    return "--scan: the devices come from the range; --address and --addresses go without it";
  // --info and a scan alone reach no device to upgrade: no rollout to stage, no row to record.
  const std::pair<bool, const char*> rollout[] = {
      {g.canary, "--canary"}, {g.maxFailures, "--max-failures"}, {g.report, "--report"}};
  for (const auto& [given, name] : rollout) {
    if (!given) continue;
    if (g.info) return std::string(name) + ": goes with devices to upgrade, not with --info";
    if (g.scan && !g.upgradeFound)
      return std::string(name) + ": goes with devices to upgrade: --scan needs --upgrade";
  }
  // A scan, a probe or a verify has a log worth keeping; --info reaches no device.
  if (g.log && g.info) return "--log: goes with a run that reaches a device, not with --info";
  if (g.dryRun && g.scan && !g.upgradeFound)
    return "--dry-run: goes with devices to upgrade: --scan needs --upgrade";
  if (g.signature || g.publicKey)
    return std::string(g.signature ? "--signature" : "--public-key") +
           ": goes with --hex: the embedded release was built in and needs no signature";
  return std::nullopt;
}

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Info:
      return "info";
    case Mode::Scan:
      return "scan";
    case Mode::Probe:
      return "probe";
    case Mode::Verify:
      return "verify";
    case Mode::DryRun:
      return "dry-run";
    case Mode::Upgrade:
      return "upgrade";
    case Mode::Fleet:
      return "fleet";
  }
  return "upgrade";
}

ParseResult ParseOptions(int argc, const char* const* argv) {
  const bool json = AsksForJson(argc, argv);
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
  app.formatter(std::make_shared<CHelpFormatter>());
  app.footer(ExitCodesHelp() +
             "Several devices (--address given twice or more, --addresses, --scan\n"
             "--upgrade) exit with the worst code a started one got alone: 2 over 1 over 0.\n"
             "Each one's result is in the table, or in its JSON line; a device never\n"
             "started (a failed canary, --max-failures reached, Ctrl-C before its turn) is\n"
             "\"not-started\": nothing was sent to it.\n");
  app.set_version_flag("-V,--version", std::string("velmar-upgrade ") + VELMAR_PROGRAM_VERSION +
                                           "\nembedded firmware " + kFirmwareVersion + " (" +
                                           kReleaseDate + ")");

  Options options;
  FleetOptions& fleet = options.fleet;
  RunOptions& run = fleet.run;
  std::vector<std::string> addresses;
  uint32_t tries = kDefaultRetryPolicy.programFrame.count;
  uint32_t resendMs = kDefaultRetryPolicy.programFrame.delayMs;
  uint32_t checkpointEvery = 0;
  uint32_t canary = 0;
  uint32_t maxFailures = 0;
  bool info = false, probe = false, verify = false, upgradeFound = false, plain = false;
  std::string scanText;
  std::string pinned;

  app.add_option("--address", addresses,
                 "IPv4 address of the Velmar, or IPv4:PORT; give it\nagain for each of several "
                 "Velmars")
      ->type_name("IPv4")
      ->default_str(kDefaultAddress)
      ->check(CLI::Validator(
          [](std::string& text) {
            std::string error;
            return ParseTarget(text, kDefaultPort, error) ? std::string{} : error;
          },
          ""));
  auto* addressFileOption =
      app.add_option("--addresses", options.addressFile,
                     "upgrade the Velmars listed in FILE, one address\n(or address:port) a line; "
                     "# starts a comment")
          ->type_name("FILE");
  app.add_option("--jobs", fleet.jobs,
                 "upgrade at most N of several Velmars at once\n(1 to " + std::to_string(kMaxJobs) +
                     "; the default: as many as a 2-core PC\nstreams at full speed)")
      ->type_name("N")
      ->capture_default_str()
      ->check(NumberFrom(1, kMaxJobs, "not a number " + Range(1, kMaxJobs) + ": "));
  auto* skipFlag = app.add_flag("--skip-current", fleet.skipCurrent,
                                "ask each Velmar's CRC first and leave the ones\nthat hold this "
                                "firmware alone (\"current\")");
  const CLI::Validator rolloutCount =
      NumberFrom(1, kMaxRolloutCount, "not a number " + Range(1, kMaxRolloutCount) + ": ");
  auto* canaryOption =
      app.add_option("--canary", canary,
                     "upgrade the first N of several Velmars first;\nthe rest only if each of "
                     "those verified (or\nwas current)")
          ->type_name("N")
          ->check(rolloutCount);
  auto* maxFailuresOption =
      app.add_option("--max-failures", maxFailures,
                     "start no further Velmar once K have failed; the\nrunning ones end their "
                     "runs, so with --jobs N\nup to K + N - 1 may fail (--jobs 1: K)")
          ->type_name("K")
          ->check(rolloutCount);
  auto* reportOption =
      app.add_option("--report", options.reportPath,
                     "append one row per Velmar as it ends to FILE: CSV\nwith a header, or JSON "
                     "lines if FILE ends in\n.jsonl (address, port, outcome, failed_at,\n"
                     "bootloader_version, firmware, sha256, start_utc,\nend_utc, seconds, "
                     "resends, jumps_back,\nsigned_by)")
          ->type_name("FILE")
          ->check(NotEmptyName());
  app.add_flag("--report-wait", options.reportWait,
               "when another velmar-upgrade run holds the --report\nFILE, wait for it to end "
               "(without it: refuse)")
      ->needs(reportOption);
  app.add_flag("--restart-rollout", options.restartRollout,
               "go on with a rollout the --report FILE records as\nstopped for this firmware "
               "(a canary failed or\n--max-failures was reached)")
      ->needs(reportOption);
  auto* logOption =
      app.add_option("--log", options.logPath,
                     "append the whole log of the run to FILE, each line\nafter its UTC time "
                     "(and its Velmar's address and\nport): the log lines, the progress by "
                     "tenths,\nthe messages and the last words; a fleet's in\none file")
          ->type_name("FILE")
          ->check(NotEmptyName());
  app.add_flag("--unanswered-ok", fleet.unansweredOk,
               "a Velmar that answers no version request (it runs\nits application) is noted, "
               "not counted as a\nfailure by --canary and --max-failures");
  app.add_option("--port", options.port, "UDP port of its bootloader (1 to 65535)")
      ->type_name("N")
      ->capture_default_str()
      ->check(NumberFrom(1, 65535, [](const std::string& text, bool number) {
        return (number ? "not between 1 and 65535: " : "not a number: ") + text;
      }));
  app.add_option("--hex", options.firmware.hexPath,
                 "upgrade with this Intel HEX release instead\nof the embedded 2.0.1")
      ->type_name("FILE")
      ->check(NotEmptyName());
  auto* signatureOption =
      app.add_option("--signature", options.firmware.signaturePath,
                     "the --hex file's detached signature: ECDSA P-256\nover SHA-256, in DER "
                     "(openssl dgst -sha256 -sign)")
          ->type_name("FILE");
  const std::string systemKey = SystemKeyFile();
  auto* keyOption =
      app.add_option("--public-key", options.firmware.publicKey,
                     "refuse a --hex file unless --signature is this\nkey's over it (PEM); "
                     "without it, the key in\n$VELMAR_PUBLIC_KEY" +
                         (systemKey.empty() ? std::string(" applies")
                                            : " or, if it exists,\n" + systemKey + " applies"))
          ->type_name("KEY.pem");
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
  app.add_flag("--dry-run", fleet.dryRun,
               "every check an upgrade makes, nothing erased:\nthe firmware, its SHA-256 and "
               "signature, the\naddresses and --report, then each Velmar's\nanswer, "
               "bootloader version and CRC: \"current\"\nwhen it holds this firmware, "
               "\"would-upgrade\"\nwhen not")
      ->excludes(infoFlag)
      ->excludes(probeFlag)
      ->excludes(verifyFlag);
  skipFlag->excludes(infoFlag);
  auto* triesOption =
      app.add_option("--tries", tries,
                     "fixed resends: sends of each program frame, the\nfirst included (1 to " +
                         std::to_string(kMaxTries) + ")")
          ->type_name("N")
          ->capture_default_str()
          ->check(NumberFrom(1, kMaxTries, "not a number " + Range(1, kMaxTries) + ": "));
  auto* resendOption =
      app.add_option("--resend-ms", resendMs,
                     "fixed resends: wait this long for a program\nframe's answer before sending "
                     "it again\n(" +
                         std::to_string(kMinResendMs) + " to " + std::to_string(kMaxResendMs) + ")")
          ->type_name("MS")
          ->capture_default_str()
          ->check(NumberFrom(kMinResendMs, kMaxResendMs, [](const std::string& text, bool number) {
            std::string said = "not a number " + Range(kMinResendMs, kMaxResendMs) + ": " + text;
            if (!number) return said;
            return said + (ParseDecimal(text) > kMaxResendMs
                               ? " (no command's answer is awaited longer than 5 s: a longer wait "
                                 "only holds back the resend of a lost frame)"
                               : " (a resend sooner than the Velmar writes and answers a frame "
                                 "duplicates its answers)");
          }));
  auto* scanOption =
      app.add_option(
             "--scan", scanText,
             "list the bootloaders answering in a range (at most\na /16, e.g. 127.0.0.0/24) "
             "with their versions;\nexit 1 when none answered")
          ->type_name("CIDR")
          ->excludes(verifyFlag)
          ->excludes(probeFlag)
          ->excludes(infoFlag)
          ->check(CLI::Validator(
              [](std::string& text) {
                std::string error;
                return ParseScanRange(text, error) ? std::string{} : error;
              },
              ""));
  app.add_flag("--upgrade", upgradeFound,
               "with --scan: then upgrade every Velmar that\nanswered, as with several "
               "--address")
      ->needs(scanOption);
  auto* checkpointOption =
      app.add_option("--checkpoint", checkpointEvery,
                     "every N program frames (default " + std::to_string(kDefaultCheckpointEvery) +
                         "), after a\nresend and when a frame stays unanswered, compare\nthe "
                         "Velmar's CRC with what it should hold; go back\nto the last match on a "
                         "difference")
          ->type_name("N")
          ->excludes(probeFlag)
          ->excludes(verifyFlag)
          ->excludes(infoFlag)
          ->check(NumberFrom(1, kMaxCheckpointEvery,
                             "not a number of frames " + Range(1, kMaxCheckpointEvery) + ": "));
  auto* resumeFlag =
      app.add_flag("--resume", run.resume,
                   "no erase: find the frames the Velmar already\nholds and send the rest, with "
                   "checkpoints\n(every " +
                       std::to_string(kResumeCheckpointEvery) +
                       " frames unless --checkpoint is given)")
          ->excludes(probeFlag)
          ->excludes(verifyFlag)
          ->excludes(infoFlag);
  app.add_flag("--plain", plain,
               "the window's flow: each program frame sent at most\n3 times 500 ms apart (or as "
               "--tries and\n--resend-ms say), no checkpoints. Without it,\nresends are timed "
               "from the Velmar's answers and\ncheckpoints find what a resend too soon hides")
      ->excludes(checkpointOption)
      ->excludes(resumeFlag);
  app.add_option("--sha256", pinned,
                 "refuse the firmware (the --hex file, or the\nembedded release) unless its "
                 "SHA-256 is DIGEST,\n64 hex digits; --info prints it")
      ->type_name("DIGEST")
      ->check(CLI::Validator(
          [](std::string& text) {
            return IsSha256Text(text) ? std::string{} : "not a SHA-256 of 64 hex digits: " + text;
          },
          ""));
  app.add_flag("--json", options.json,
               "stdout: one JSON document with the result; a\nrefusal is one too (\"refused\")");
  app.add_flag("-q,--quiet", options.quiet, "no progress bar");
  std::string completionShell;
  auto* completionOption = AddCompletionOption(app, completionShell);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    ParseResult result;
    std::ostringstream out, error;
    result.exitCode = app.exit(e, out, error);
    result.out = out.str();
    result.error = error.str();
    return result;
  } catch (const CLI::ParseError& e) {
    // The project's refusals are one line each; CLI11's own errors keep their hint to --help.
    const bool ours = dynamic_cast<const CLI::ValidationError*>(&e) != nullptr;
    ParseResult result = Refused(json, WithSuggestion(app, e));
    if (!ours) result.error += "Run with --help for more information.\n";
    return result;
  }

  // The shell's completion script, made from the options above (the build installs it).
  if (completionOption->count() > 0) {
    ParseResult result;
    result.out = BashCompletion(app, "velmar-upgrade");
    return result;
  }

  const Given given{
      .info = info,
      .probe = probe,
      .verify = verify,
      .dryRun = fleet.dryRun,
      .scan = scanOption->count() > 0,
      .upgradeFound = upgradeFound,
      .signature = signatureOption->count() > 0 && options.firmware.hexPath.empty(),
      .publicKey = keyOption->count() > 0 && options.firmware.hexPath.empty(),
      .canary = canaryOption->count() > 0,
      .maxFailures = maxFailuresOption->count() > 0,
      .report = reportOption->count() > 0,
      .log = logOption->count() > 0,
      .addresses = addresses.size(),
      .addressFile = addressFileOption->count() > 0,
  };
  if (const auto disagreement = Disagreement(given)) return Refused(json, *disagreement);

  if (given.scan) {
    std::string error;
    options.scan = ParseScanRange(scanText, error);
  }
  if (addresses.empty() && !given.addressFile && !given.scan)
    addresses.emplace_back(kDefaultAddress);
  for (const std::string& text : addresses) {
    std::string error;
    if (!options.targets.AddArgument(text, options.port, error)) return Refused(json, error);
  }
  options.firmware.pinnedSha256 = Lower(pinned);
  fleet.canary = canary;
  fleet.maxFailures = maxFailures;

  run.mode = probe ? RunMode::Probe : verify ? RunMode::Verify : RunMode::Upgrade;
  run.retry.programFrame = {static_cast<uint16_t>(tries), static_cast<uint16_t>(resendMs)};
  run.firmwareName = options.firmware.hexPath;
  // Unless --plain: checkpoints, and resends timed from the device's answers unless --tries or
  // --resend-ms fix them, each earned from the device before it is used.
  options.fixedResends = triesOption->count() > 0 || resendOption->count() > 0;
  run.checkpointEvery = plain                           ? 0
                        : checkpointOption->count() > 0 ? checkpointEvery
                                                        : kDefaultCheckpointEvery;
  if (!plain && !options.fixedResends) run.adaptive = kAdaptiveResend;
  run.earnDepartures = !plain;

  // The one rule: a fleet exactly when the run names more than one device.
  const bool several = addresses.size() > 1 || given.addressFile || given.scan;
  options.mode = info                          ? Mode::Info
                 : given.scan && !upgradeFound ? Mode::Scan
                 : several                     ? Mode::Fleet
                 : probe                       ? Mode::Probe
                 : verify                      ? Mode::Verify
                 : fleet.dryRun                ? Mode::DryRun
                                               : Mode::Upgrade;
  ParseResult result;
  result.json = json;
  result.options = std::move(options);
  return result;
}

}  // namespace velmar
