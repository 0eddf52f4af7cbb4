// --scan: which bootloaders answer in a range, listed in address order.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/upgrade/modes.h"
#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

std::string VersionText(const ScanHit& hit) {
  return std::to_string(hit.major) + "." + std::to_string(hit.minor);
}

// As a single run's outcomes name it: some answered, none did, or the scan was cut short.
const char* ScanOutcome(int exitCode) {
  return exitCode == kExitDone         ? "answered"
         : exitCode == kExitNoResponse ? "no-response"
                                       : "interrupted";
}

}  // namespace

int ListBootloaders(const ModeContext& context, std::vector<ScanHit>* found) {
  const ScanRange& range = *context.options.scan;
  const uint16_t port = context.options.port;
  ScanFigures figures;
  const std::vector<ScanHit> hits =
      ScanForBootloaders(range, port, &figures, {}, &context.interrupt);
  const int exitCode = context.interrupt ? kExitInterrupted
                       : hits.empty()    ? kExitNoResponse
                                         : kExitDone;
  if (context.options.json) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const ScanHit& hit : hits)
      devices.push_back(
          {{"address", DottedAddress(hit.address)}, {"bootloader_version", VersionText(hit)}});
    const nlohmann::ordered_json out = {
        {"outcome", ScanOutcome(exitCode)},
        {"range", range.text},
        {"port", port},
        {"hosts_asked", figures.hostsAsked},
        {"answered", hits.size()},
        // Milliseconds, as every other document gives its seconds.
        {"seconds", std::round(figures.seconds * 1000) / 1000},
        {"send_failures", figures.sendFailures},
        {"cause", figures.sendError.empty() ? nlohmann::ordered_json()
                                            : nlohmann::ordered_json(figures.sendError)},
        {"exit_code", ExitCodeOnSignal(exitCode, context.signal)},
        {"devices", devices}};
    std::cout << out.dump() << std::endl;
  }
  // --log's file holds the list as a person reads it, JSON or not.
  CRunLog* log = context.prepared.log.get();
  for (const ScanHit& hit : hits) {
    const std::string line = DottedAddress(hit.address) + "  bootloader " + VersionText(hit);
    if (!context.options.json) std::cout << line << "\n";
    if (log != nullptr) log->Line({}, line);
  }
  std::cout << std::flush;
  const auto say = [log](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (log != nullptr) log->Line({}, text);
  };
  char figuresLine[200];
  if (figures.sendFailures > 0) {
    std::snprintf(figuresLine, sizeof figuresLine,
                  "velmar-upgrade: %zu of %zu sends failed: ", figures.sendFailures,
                  figures.sendFailures + figures.datagramsSent);
    say(figuresLine + figures.sendError);
  }
  std::snprintf(figuresLine, sizeof figuresLine,
                "velmar-upgrade: %s on port %u: %zu of %zu hosts answered in %.2f s",
                range.text.c_str(), port, hits.size(), figures.hostsAsked, figures.seconds);
  say(figuresLine);
  if (context.interrupt) {
    say("velmar-upgrade: the scan was interrupted");
  } else if (hits.empty()) {
    // A scan that found nothing says what to look at, as a single run that got no answer.
    say(NoAnswerAdvice(port, figures.sendFailures > 0));
  }
  if (found != nullptr) *found = hits;
  return ExitCodeOnSignal(exitCode, context.signal);
}

int RunScan(const ModeContext& context) {
  return ListBootloaders(context);
}

}  // namespace velmar
