// velmar-sim: a bootloader simulator on UDP, so an upgrade can be tried without a device.
#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/image_reader.h"
#include "link/main_guard.h"
#include "tools/cli_help.h"
#include "tools/sim/device_zoo.h"
#include "tools/sim/sim_fleet.h"

namespace {

constexpr int kExitUsage = 64;        // EX_USAGE
constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the address could not be bound
// One thread polls many devices cheaply, but a busy machine shares its time out per thread: a
// fleet beside as many upgrades needs more than one to keep up with them.
constexpr size_t kDevicesPerThread = 16;

// Zero means that no signal has come, as signal numbers are positive. This type is one a signal
// handler may write portably.
volatile std::sig_atomic_t gStopSignal = 0;

// Only stores the number. The waiting loop in SimMain polls it and does the real shutdown, since
// little else is allowed inside a handler.
void OnStopSignal(int signal) {
  gStopSignal = signal;
}

// "MAJOR.MINOR", each 0 to 255.
bool ParseVersion(const std::string& text, uint8_t& major, uint8_t& minor) {
  unsigned a = 0, b = 0;
  char tail = 0;
  // The %c catches anything after the second number: "1.4" converts 2 items and passes, "1.4x"
  // converts 3 and is refused, as is "1.256" by the range test. The outputs are written only after
  // every test has passed.
  if (std::sscanf(text.c_str(), "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) return false;
  major = static_cast<uint8_t>(a);
  minor = static_cast<uint8_t>(b);
  return true;
}

// "0x1FC02FF0" or "1FC02FF0".
std::optional<uint32_t> ParseAddress(const std::string& text) {
  // from_chars takes no "0x" prefix in base 16, so it is stepped over here. The conditional
  // operator binds looser than ||, so either spelling gives 2.
  const size_t skip = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data() + skip, end, value, 16);
  // The whole text must be used and fit 32 bits: "1G" stops early at the G, "100000000" overflows,
  // and a bare "0x" leaves no digits. Each is refused.
  if (ec != std::errc{} || ptr != end || text.size() == skip) return std::nullopt;
  return value;
}

// "START:LENGTH": START hexadecimal as addresses are, LENGTH in bytes (decimal, or 0x...).
std::optional<velmar::sim::CrcRange> ParseRange(const std::string& text) {
  // Splits at the first colon. A second one ends up in the length text and is refused below,
  // because the number stops before the end.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto start = ParseAddress(text.substr(0, colon));
  const std::string lengthText = text.substr(colon + 1);
  const bool hex = lengthText.rfind("0x", 0) == 0 || lengthText.rfind("0X", 0) == 0;
  uint32_t length = 0;
  const char* end = lengthText.data() + lengthText.size();
  const auto [ptr, ec] =
      std::from_chars(lengthText.data() + (hex ? 2 : 0), end, length, hex ? 16 : 10);
  // "1D000000:4096" and "0x1D000000:0x1000" both give start 0x1D000000 and length 4096. Failures
  // of either half are gathered here, so start is dereferenced only once it is known to hold a
  // value.
  if (!start || ec != std::errc{} || ptr != end || length == 0) return std::nullopt;
  return velmar::sim::CrcRange{*start, length};
}

// "N:MS": the Nth CRC answer, counted from 1, and how many ms later it leaves.
bool ParseLateCrc(const std::string& text, uint64_t& answer, uint32_t& delayMs) {
  unsigned long long n = 0;
  unsigned ms = 0;
  char tail = 0;
  // Zero is refused because answers count from 1 and ApplyZooDevice treats 0 as no late answer.
  // "2:3000" gives answer 2 and 3000 ms, while "2:3000ms" converts a third item and fails.
  if (std::sscanf(text.c_str(), "%llu:%u%c", &n, &ms, &tail) != 2 || n == 0) return false;
  answer = n;
  delayMs = ms;
  return true;
}

// Follows the CLI11 validator convention: an empty string accepts the text, anything else is the
// error message. The option callbacks rely on this check and parse the text again without testing
// the result.
std::string RangeCheck(const std::string& text) {
  return ParseRange(text) ? std::string{}
                          : "expected START:LENGTH, START hexadecimal, LENGTH above 0";
}

// "127.0.0.1 to 127.0.0.20, 127.0.1.1": the consecutive runs of the addresses.
std::string AddressRuns(const std::vector<std::string>& addresses) {
  std::string text;
  auto value = [](const std::string& a) {
    in_addr parsed{};
    inet_pton(AF_INET, a.c_str(), &parsed);
    return ntohl(parsed.s_addr);
  };
  for (size_t i = 0; i < addresses.size();) {
    // Starting one past i means each pass consumes at least one address, so the loop ends. A lone
    // address has end - i equal to 1 and is printed without "to". Runs follow the order given;
    // nothing is sorted.
    size_t end = i + 1;
    while (end < addresses.size() && value(addresses[end]) == value(addresses[end - 1]) + 1) ++end;
    text += (text.empty() ? "" : ", ") + addresses[i];
    if (end - i > 1) text += " to " + addresses[end - 1];
    i = end;
  }
  return text;
}

// "{list,fixed-crc,...}": the names --zoo takes, as the completion script offers them (--help
// shows NAME alone).
std::string ZooChoices() {
  // Built from the table, so a new row shows up here without another edit. "list" is added by hand
  // because it is a word of the option and not a device.
  std::string names = "{list";
  for (const velmar::sim::ZooDevice& device : velmar::sim::ZooDevices())
    names += "," + std::string(device.name);
  return names + "}";
}

// Parses the command line into one SimOptions, handles the requests that only print, then starts
// the fleet and waits for its end. CLI11 holds references to the locals declared here, so they
// must outlive app.parse. Returns the process exit code.
int SimMain(int argc, char** argv) {
  using velmar::sim::SimOptions;
  SimOptions options;
  options.quiet = false;
  std::string version = "1.4";
  bool exitAfterRun = false;
  std::vector<std::string> binds = {options.bindAddress};
  size_t devices = 1;
  // Zero stands for not given, which --threads itself cannot produce as its range starts at 1. The
  // count is worked out once the number of addresses is known.
  size_t threads = 0;

  CLI::App app{
      "velmar-sim: answers the Velmar bootloader protocol on UDP like a device in\n"
      "bootloader mode, keeps a model of its flash, and injects seeded, repeatable\n"
      "faults. Prints one line per event, a summary at exit (SIGINT/SIGTERM end it\n"
      "cleanly). With --devices N, N devices on consecutive loopback addresses from\n"
      "each --bind, all on one port, each with its own flash, counters and faults\n"
      "(seed + its index); their event lines start with their address, the summary\n"
      "has a line per device up to 16 devices and only the totals beyond.\n"
      "Exit codes: 0 done, 64 bad option, 69 the address could not be bound.",
      "velmar-sim"};
  app.formatter(std::make_shared<velmar::CHelpFormatter>());
  app.failure_message([](const CLI::App* self, const CLI::Error& e) {
    return "velmar-sim: " + velmar::WithSuggestion(*self, e) +
           "\nRun with --help for more information.\n";
  });
  // Applies only to options added after it, so it has to come before them. The help then shows
  // each bound variable's value at the moment its option is defined, which is why the variables
  // are initialised first.
  app.option_defaults()->always_capture_default();
  auto probability = CLI::Range(0.0, 1.0);

  app.add_option("--bind", binds,
                 "IPv4 address to listen on; repeat it for several\nruns of --devices")
      ->check(CLI::ValidIPV4);
  // The count is not checked here because the limit is on the total over every --bind: two of them
  // with 600 devices each would make 1200.
  app.add_option("--devices", devices,
                 "simulate this many devices (1 to 1024 in all) on\n"
                 "consecutive addresses from each --bind; several\n"
                 "devices listen on 127.0.0.0/8 only");
  app.add_option("--port", options.port, "UDP port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  // A plain flag rather than CLI11's version flag, so that an old script's "--version 1.4" is
  // refused (an unexpected argument) instead of printing a version and ending.
  bool showVersion = false;
  app.add_flag("-V,--version", showVersion, "print the program's version and end");
  app.add_option("--bootloader-version", version, "bootloader version to answer, MAJOR.MINOR")
      ->type_name("M.N")
      ->check([](const std::string& text) {
        // The check parses into throwaway variables, so options stay untouched until the whole
        // command line has been accepted.
        uint8_t major = 0, minor = 0;
        return ParseVersion(text, major, minor) ? std::string{}
                                                : "expected MAJOR.MINOR, each 0 to 255";
      });
  // The default text is set by hand, since the captured value would be the placeholder 0.
  app.add_option("--threads", threads, "serving threads the devices share (1 to 64)")
      ->check(CLI::Range(1, 64))
      ->default_str("one per 16 devices");
  // A device of the zoo sets the options it names, and the options given after it on the
  // command line or before it win: CLI11 stores the results in the order the options are
  // defined here, so --zoo-range, then --zoo, then everything it may set.
  std::string zooRange;
  app.add_option("--zoo-range", zooRange,
                 "the image range the zoo's devices take for theirs\n"
                 "(START:LENGTH, START hexadecimal); default: the\n"
                 "embedded release's")
      ->type_name("START:LENGTH")
      ->check(RangeCheck);
  bool listZoo = false;
  app.add_option_function<std::string>(
         "--zoo",
         [&](const std::string& name) {
           // Only notes the request. The list is printed after parsing, so an error elsewhere on
           // the command line is still reported first.
           if (name == "list") {
             listZoo = true;
             return;
           }
           // The dereference relies on the check below: CLI11 validates before it calls this
           // function, and a name that is neither "list" nor in the table never gets here.
           const velmar::sim::ZooDevice& device = *velmar::sim::FindZooDevice(name);
           velmar::sim::CrcRange range;
           if (!zooRange.empty()) {
             // A range given by hand wins over the embedded release and spares laying out the
             // image. It has already passed RangeCheck, so the optional holds a value.
             range = *ParseRange(zooRange);
           } else if (device.NeedsImageRange()) {
             const velmar::ImageRange image = velmar::ImageRangeOf(velmar::ReleaseTable());
             range = {image.start, image.length};
           }
           // Assigns into the same object, so the references CLI11 took to its fields stay good.
           // Passing the current options as the base keeps what earlier-defined options such as
           // --port have set.
           options = velmar::sim::ApplyZooDevice(device, range, options);
         },
         "a device of the zoo, one that keeps to the\n"
         "protocol and no more; other options change it or\n"
         "add to it. --zoo list names them")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& name) {
            // "list" is accepted first because FindZooDevice does not know it.
            return name == "list" || velmar::sim::FindZooDevice(name) != nullptr
                       ? std::string{}
                       : "not a device of the zoo (--zoo list names them)";
          },
          ZooChoices()));
  // Changes the time and not whether the device is busy: "--zoo slow-erase --erase-ms 500" keeps
  // eraseBusy from the zoo device and shortens its erase from 2000 to 500 ms.
  app.add_option("--erase-ms", options.eraseTimeMs, "answer an erase after this many ms");
  app.add_flag("--erase-busy", options.eraseBusy,
               "an erase keeps the device busy for --erase-ms:\n"
               "what comes meanwhile waits (or see --busy)");
  app.add_option("--crc-ms-per-kib", options.crcMsPerKib,
                 "a slow device: a CRC takes this many ms per KiB of\n"
                 "the range asked; frames that come meanwhile wait\n"
                 "their turn (or see --busy)")
      ->check(CLI::Range(0.0, 1000.0));
  // An explicit 0 is written too, unlike a zero in a zoo row: "--zoo fixed-crc-1500ms
  // --crc-fixed-ms 0" ends at 0, so the time per KiB counts again.
  app.add_option("--crc-fixed-ms", options.crcFixedMs,
                 "a CRC takes this many ms whatever the range, the\n"
                 "device busy meanwhile; above 0 it replaces\n"
                 "--crc-ms-per-kib")
      ->type_name("MS")
      ->check(CLI::Range(0.0, 60000.0));
  app.add_option_function<std::string>(
         "--busy",
         [&options](const std::string& mode) {
           // IsMember lets only two words through, so anything but "drop" is "queue". Storing
           // kQueue outright lets "--zoo one-frame --busy queue" undo the device's dropping.
           options.busy =
               mode == "drop" ? velmar::sim::BusyMode::kDrop : velmar::sim::BusyMode::kQueue;
         },
         "what comes while the device works on a CRC or a\n"
         "frame: handled in turn (queue) or dropped (drop)")
      ->type_name("MODE")
      ->default_str("queue")
      ->check(CLI::IsMember({"queue", "drop"}));
  app.add_option_function<std::string>(
         "--crc-fixed-range",
         [&options](const std::string& text) { options.crcFixedRange = ParseRange(text); },
         "answer every CRC request with the CRC of this\n"
         "range (START hexadecimal), whatever it asked")
      ->type_name("START:LENGTH")
      ->check(RangeCheck);
  app.add_option_function<std::string>(
         "--crc-range-only",
         [&options](const std::string& text) { options.crcRangeOnly = ParseRange(text); },
         "answer CRC requests for this range only (START\n"
         "hexadecimal); leave any other unanswered")
      ->type_name("START:LENGTH")
      ->check(RangeCheck);
  app.add_flag("--strict-frames", options.strictFrames,
               "neither write nor answer a program frame of more\n"
               "than 232 bytes (code byte included) or 11 records");
  app.add_option_function<std::string>(
         "--late-crc",
         [&options](const std::string& text) {
           // The result can be ignored because the check below has already parsed the same text
           // successfully.
           ParseLateCrc(text, options.lateCrcAnswer, options.lateCrcMs);
         },
         "the Nth CRC answer (counted from 1) leaves MS ms\n"
         "later, the device free meanwhile")
      ->type_name("N:MS")
      ->check([](const std::string& text) {
        uint64_t n = 0;
        uint32_t ms = 0;
        return ParseLateCrc(text, n, ms) ? std::string{} : "expected N:MS, N from 1";
      });
  app.add_option("--write-ms", options.writeMs,
                 "a slow device: writing a program frame takes this\nmany ms")
      ->check(CLI::Range(0.0, 10000.0));
  app.add_option("--seed", options.seed, "seed of the fault generator; same seed, same\nfaults");
  app.add_option("--loss-in", options.lossIn, "probability an incoming datagram is dropped")
      ->check(probability);
  app.add_option("--loss-out", options.lossOut, "probability a reply is dropped")
      ->check(probability);
  app.add_option("--duplicate", options.duplicate, "probability a reply is sent twice")
      ->check(probability);
  int duplicateOnly = 0;  // a number, not a character, in the help and on the command line
  app.add_option("--duplicate-only", duplicateOnly,
                 "duplicate only the answers to this command (1 to\n5); default: any")
      ->check(CLI::Range(1, 5));
  app.add_option("--duplicate-gap-ms", options.duplicateGapMs,
                 "the second copy of a duplicated reply leaves this\nmany ms after the first");
  app.add_option("--corrupt", options.corrupt, "probability one bit of a reply is flipped")
      ->check(probability);
  app.add_option("--split", options.split, "probability a reply is split over two datagrams")
      ->check(probability);
  app.add_option("--latency-ms", options.latencyMs, "delay every reply by this many ms");
  app.add_option("--jitter-ms", options.jitterMs, "add up to this many ms more, at random");
  app.add_option("--late", options.late,
                 "probability a reply leaves --late-ms later (a\nstation in power save)")
      ->check(probability);
  app.add_option("--late-ms", options.lateMs, "how much later a --late reply leaves")
      ->capture_default_str();
  // An int for the same reason as duplicateOnly; 0 stays for any command and lies outside the
  // range a user can give.
  int latencyOnly = 0;
  app.add_option("--latency-only", latencyOnly,
                 "delay only the answers to this command (1 to 5);\ndefault: any")
      ->check(CLI::Range(1, 5));
  app.add_flag("--other-port", options.otherPort, "send replies from a second socket's port");
  app.add_option("--other-code", options.otherCode,
                 "probability a reply carries another command code\n(0 to 5), with a valid CRC")
      ->check(probability);
  app.add_flag("--silent", options.silent, "never answer (frames are still counted)");
  // The lower bound is spelled as int64_t because Range deduces one type from both bounds.
  app.add_option("--stop-after", options.stopAfterFrames,
                 "answer this many good frames, then go silent (-1:\nnever)")
      ->check(CLI::Range(int64_t{-1}, INT64_MAX));
  app.add_flag("--wrong-crc", options.wrongCrc, "answer CRC requests with a wrong CRC");
  // Kept as text so that empty can mean not given. Address 0 is a valid value and could not serve
  // as that mark.
  std::string ignoreAddress;
  app.add_option("--ignore-frame-writing", ignoreAddress,
                 "never write nor answer a program frame that\n"
                 "writes this address (hexadecimal, mapped or\n"
                 "physical: a frame that never arrives)")
      ->type_name("ADDRESS")
      ->check([](const std::string& text) {
        return ParseAddress(text) ? std::string{} : "expected a hexadecimal address";
      });
  std::vector<uint64_t> losePrograms, duplicatePrograms;
  app.add_option("--lose-program", losePrograms,
                 "lose the program frames with these numbers,\n"
                 "counted from 1 as they come (resends included);\n"
                 "repeat it or give several")
      ->check(CLI::PositiveNumber);
  app.add_option("--duplicate-program", duplicatePrograms,
                 "answer the program frames with these numbers twice")
      ->check(CLI::PositiveNumber);
  app.add_flag("--quiet", options.quiet, "no event lines; the summary is still printed");
  app.add_option("--dump", options.dumpPath,
                 "write the programmed flash as Intel HEX at run-app\n"
                 "and at exit; with several devices each its own,\n"
                 "its address before the extension (flash.hex:\n"
                 "flash-127.0.0.2.hex)")
      ->type_name("FILE");
  app.add_flag("--exit-after-run", exitAfterRun,
               "end after the application was started (on every\ndevice)");

  std::string completionShell;
  auto* completionOption = velmar::AddCompletionOption(app, completionShell);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Help ends up here. CLI::Success derives from CLI::ParseError, so this handler must stay
    // first or a request for help would return the usage error code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. Its own return value is dropped in favour of the one exit
    // code the help text promises for a bad option.
    app.exit(e);
    return kExitUsage;
  }
  // The shell's completion script, made from the options above (the build installs it).
  if (completionOption->count() > 0) {
    std::cout << velmar::BashCompletion(app, "velmar-sim");
    return 0;
  }
  // The requests that only print are tested one after another and the first one wins. They all
  // return before a signal handler is installed or a socket is opened.
  if (showVersion) {
    std::cout << "velmar-sim " << VELMAR_PROGRAM_VERSION << "\n";
    return 0;
  }
  if (listZoo) {
    for (const velmar::sim::ZooDevice& device : velmar::sim::ZooDevices()) {
      // The name is copied into a string because %s needs a terminator, while the summary is
      // printed by length. The columns add up to 80: 23 for the name, a space and 56 for the
      // summary. The longest name, "fixed-crc-1000ms-drops", has 22 characters.
      std::printf("%-23s %.*s\n", std::string(device.name).c_str(),
                  static_cast<int>(device.summary.size()), device.summary.data());
    }
    return 0;
  }
  // Covers the default as well as a checked value: "1.4" gives major 1 and minor 4.
  ParseVersion(version, options.versionMajor, options.versionMinor);
  // Both values are 0 to 5 by now, so narrowing to a byte loses nothing.
  options.duplicateOnly = static_cast<uint8_t>(duplicateOnly);
  options.latencyOnly = static_cast<uint8_t>(latencyOnly);
  if (!ignoreAddress.empty()) options.ignoreFrameWriting = ParseAddress(ignoreAddress);
  options.loseProgram.insert(losePrograms.begin(), losePrograms.end());
  options.duplicateProgram.insert(duplicatePrograms.begin(), duplicatePrograms.end());

  std::string error;
  // Needs the final binds and devices, so it runs after parsing. A refusal counts as a usage
  // error, unlike a failed bind further down.
  const auto addresses = velmar::sim::FleetAddresses(binds, devices, error);
  if (!addresses) {
    std::cerr << "velmar-sim: " << error << "\n";
    return kExitUsage;
  }

  // Installed before the fleet starts, so a signal during startup is remembered and ends the
  // waiting loop at its first test instead of killing the process without a summary.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  // Rounds up, so a part-filled group still gets a thread: 1 device gives 1, 17 give 2, and 1024
  // give 64, the most --threads accepts.
  if (threads == 0) threads = (addresses->size() + kDevicesPerThread - 1) / kDevicesPerThread;
  velmar::sim::CSimFleet fleet(options, *addresses, threads);
  if (!fleet.Start()) {
    // Names the port the fleet reports, which matters when --port 0 let the system choose, and
    // falls back to the port asked for while the fleet reports none.
    std::cerr << "velmar-sim: cannot listen on " << fleet.FailedAddress() << ":"
              << (fleet.Port() != 0 ? fleet.Port() : options.port) << "\n";
    return kExitUnavailable;
  }
  if (fleet.Size() == 1) {
    std::cout << "velmar-sim listening on " << fleet.Address(0) << ":" << fleet.Port() << "\n";
  } else {
    std::cout << "velmar-sim: " << fleet.Size() << " devices listening on port " << fleet.Port()
              << ": " << AddressRuns(*addresses) << "\n";
  }
  // Standard output to a pipe is usually buffered in full. Without the flush, a script waiting for
  // this line, perhaps to learn the chosen port, would not see it while the loop below runs.
  std::cout << std::flush;

  using namespace std::chrono_literals;
  // The main thread only waits here. A signal is noticed at the next test, after at most one
  // sleep.
  while (gStopSignal == 0) {
    if (exitAfterRun && fleet.AllAppsStarted()) {
      // Give the run-app reply its latency before the socket closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(options.latencyMs + options.jitterMs) +
                                  50ms);
      break;
    }
    // Polls faster when the run is to end by itself, so the program exits soon after the last
    // application has started.
    std::this_thread::sleep_for(exitAfterRun ? 10ms : 50ms);
  }
  // Stopped before the counters are read, so the summary describes a finished run. Both ways out
  // of the loop, a signal or --exit-after-run, come through here and return 0.
  fleet.Stop();
  std::cout << velmar::sim::WrapSummary(fleet.Size() == 1
                                            ? velmar::sim::FormatSummary(fleet.Device(0).Stats())
                                            : velmar::sim::FormatFleetSummary(fleet))
            << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return velmar::GuardMain("velmar-sim", [&] { return SimMain(argc, argv); });
}
