/*
 * Turns firmware figures and run results into JSON documents, without printing anything or keeping
 * state between calls. The documents nest: the device document starts as the run document and
 * overwrites some of its keys, and the run document takes its firmware and image parts from the
 * image document. A refusal stands alone, with no figures in it. Because ordered_json keeps keys
 * in the order they were first inserted, several keys are first set to null and filled in later;
 * that fixes their place and keeps them present when there is no value.
 */
#include "tools/upgrade/json_report.h"

#include <cmath>

#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

using Json = nlohmann::ordered_json;

// One outcome gets different words by mode: Verified reads "answered" after a probe, "matches"
// after a verify and "verified" after an upgrade. These words go into the JSON as they are, so
// changing one changes what readers of the documents must match.
const char* OutcomeName(const UpgradeReport& report) {
  switch (report.outcome) {
    case Outcome::Verified:
      return report.mode == RunMode::Probe    ? "answered"
             : report.mode == RunMode::Verify ? "matches"
                                              : "verified";
    case Outcome::VerificationFailed:
      return report.mode == RunMode::Verify ? "differs" : "verification-failed";
    case Outcome::NoResponse:
      return "no-response";
    case Outcome::Interrupted:
      return "interrupted";
  }
  // Reached only if the outcome holds a value outside the cases above; the switch has no default.
  return "no-response";
}

// The order of the tests matters. The fleet runner fills an unstarted device's report with
// Interrupted, so without the first test it would read "interrupted". A current device carries the
// report of its verify run, which OutcomeName would call "matches".
const char* DeviceOutcomeName(const DeviceResult& result) {
  if (!result.ran) return kNotStarted;
  if (result.wouldUpgrade) return "would-upgrade";
  return result.current ? "current" : OutcomeName(result.report);
}

// Both branches write the same three keys, with null for what does not apply, so a reader finds
// one shape whether the firmware came from a file or not.
Json ImageJson(const ImageFigures& image) {
  Json firmware;
  if (image.file.empty()) {
    firmware = {{"version", kFirmwareVersion}, {"release_date", kReleaseDate}, {"file", nullptr}};
  } else {
    firmware = {{"version", nullptr}, {"release_date", nullptr}, {"file", image.file}};
  }
  // Empty signature strings become null here, so an unsigned image is told by null and not by "".
  firmware["sha256"] = image.sha256;
  firmware["signature"] = image.signature.empty() ? Json() : Json(image.signature);
  firmware["signed_by"] = image.signedBy.empty() ? Json() : Json(image.signedBy);
  return {{"firmware", firmware},
          {"records", image.records},
          {"frames",
           (image.records + CLoaderEngine::kRecordsPerFrame - 1) / CLoaderEngine::kRecordsPerFrame},
          {"image", {{"start", image.start}, {"length", image.length}, {"crc", image.crc}}}};
}

// The timing in the report wins over the one given in the settings, which serves only when the
// report has none. With neither, the resends are reported as fixed and no other key is written.
Json ResendTimingJson(const UpgradeReport& report, const std::optional<ResendTiming>& given) {
  const std::optional<ResendTiming>& used = report.resendTiming ? report.resendTiming : given;
  if (!used) return {{"kind", "fixed"}};
  const ResendTiming& timing = *used;
  // A negative value stands for "not measured" and becomes null; others keep one decimal: 12.34
  // becomes round(123.4) / 10 = 12.3.
  const auto ms = [](double value) {
    return value < 0 ? Json() : Json(std::round(value * 10) / 10);
  };
  Json out = {{"kind", "adaptive"},
              {"floor_ms", timing.floorMs},
              {"ceiling_ms", timing.ceilingMs},
              {"variation_factor", timing.k},
              {"give_up_ms", timing.giveUpMs},
              {"answers_measured", nullptr},
              {"smoothed_ms", nullptr},
              {"variation_ms", nullptr},
              {"last_wait_ms", nullptr},
              {"timed_resends", nullptr},
              {"fell_back_to_plain", report.fellBack}};
  // Without an estimate the five measured keys stay null, while the configured bounds above are
  // still reported.
  if (const auto& e = report.resendEstimate) {
    out["answers_measured"] = e->samples;
    out["smoothed_ms"] = ms(e->smoothedMs);
    out["variation_ms"] = ms(e->variationMs);
    out["last_wait_ms"] = e->timeoutMs;
    out["timed_resends"] = e->timeouts;
  }
  return out;
}

Json RefusalJson(const std::string& reason) {
  return {{"outcome", "refused"}, {"exit_code", kExitUsage}, {"reason", reason}};
}

// The mode names are indexed by the numeric value of RunMode, so their order must follow the
// enumerators'; a new mode needs an entry here or the index runs past the array.
Json ReportJson(const UpgradeReport& report, const RunSettings& settings, const ImageFigures& image,
                int exitCode) {
  const char* modes[] = {"upgrade", "probe", "verify"};
  const bool succeeded = report.outcome == Outcome::Verified;
  // Entry 2 is the programming phase, reported as "program" below. Both rates divide by it alone,
  // so time spent connecting or erasing does not lower them.
  const double programming = report.phaseSeconds[2];
  // Milliseconds are as fine as a run's times mean anything.
  const auto seconds = [](double value) { return std::round(value * 1000) / 1000; };
  // A run that never got to programming has 0 here and yields null instead of a division by zero.
  // Otherwise the rate is a whole number: 3000 bytes in 2 s give 1500.
  const auto perSecond = [&](double amount) {
    return programming > 0 ? Json(std::round(amount / programming)) : Json();
  };
  const Json info = ImageJson(image);
  // A fixed count and delay describe the stream only where they timed it, or would have.
  const bool fixed = !(report.resendTiming || settings.adaptive) || report.fellBack;
  // The version, device CRC and cause start as null and are filled further down when known. A dry
  // run replaces the mode's own name, and the record rate is given only for an upgrade that ended
  // Verified.
  Json out = {
      {"outcome", OutcomeName(report)},
      {"exit_code", exitCode},
      {"mode", settings.dryRun ? "dry-run" : modes[static_cast<int>(report.mode)]},
      {"address", settings.address},
      {"port", settings.port},
      {"firmware", info["firmware"]},
      {"bootloader_version", nullptr},
      {"image", info["image"]},
      {"device_crc", nullptr},
      {"failed_at", succeeded ? Json() : Json(StepName(report.failedAt))},
      {"cause", nullptr},
      {"records", report.records},
      {"frames_sent", report.counters.sends},
      {"program_frames", report.counters.programFrames},
      {"resends", report.counters.resends},
      {"send_failures", report.counters.sendFailures},
      {"bytes_sent", report.counters.bytesSent},
      {"program_tries", fixed ? Json(settings.programFrame.count) : Json()},
      {"resend_ms", fixed ? Json(settings.programFrame.delayMs) : Json()},
      {"resend_timing", ResendTimingJson(report, settings.adaptive)},
      {"seconds",
       {{"connect", seconds(report.phaseSeconds[0])},
        {"erase", seconds(report.phaseSeconds[1])},
        {"program", seconds(report.phaseSeconds[2])},
        {"verify_and_start", seconds(report.phaseSeconds[3])},
        {"total", seconds(report.totalSeconds)}}},
      {"rate",
       {{"records_per_second",
         report.mode == RunMode::Upgrade && succeeded ? perSecond(report.records) : Json()},
        {"bytes_per_second", perSecond(static_cast<double>(report.counters.bytesSent))}}},
  };
  // What the default earned from this device, and why; --plain and the other modes: nothing.
  out["flow"] = {{"checked", report.checked},
                 {"reason", report.flowReason.empty() ? Json() : Json(report.flowReason)},
                 {"probe_ms", report.probeMs < 0 ? Json() : Json(report.probeMs)},
                 {"probe_requests", report.probeRequests},
                 {"config_requests", report.configRequests},
                 {"frames_in_flight", report.framesInFlight},
                 {"longest_crc_ms", report.longestCrcMs < 0 ? Json() : Json(report.longestCrcMs)}};
  // Null means the run had no checkpoints; an object with zeros means it had them but none was
  // checked or jumped back from.
  out["checkpoints"] = nullptr;
  if (report.checkpointEvery > 0) {
    out["checkpoints"] = {{"every", report.checkpointEvery},
                          {"checked", report.checkpoints},
                          {"jumps_back", report.jumpsBack},
                          {"frames_resent", report.framesResent}};
  }
  // Three states are kept apart: null when no resume was asked for, an object with a null frame
  // and address when one was asked for but no frame was found, and both filled in otherwise.
  out["resume"] = nullptr;
  if (report.resumeAsked) {
    out["resume"] = {{"frame", report.resumeFrame ? Json(*report.resumeFrame) : Json()},
                     {"address", report.resumeFrame ? Json(report.resumeAddress) : Json()},
                     {"crc_requests", report.resumeRequests}};
  }
  // A negative major number means no version is known. The version is written as text, so 1 and 10
  // give "1.10", which as a number would lose its zero.
  if (report.versionMajor >= 0) {
    out["bootloader_version"] =
        std::to_string(report.versionMajor) + "." + std::to_string(report.versionMinor);
  }
  // Tested as an optional and not by value, so a CRC of 0 is still reported as 0.
  if (report.deviceCrc) out["device_crc"] = *report.deviceCrc;
  // The cause appears only beside a no-response outcome, and only when a send error was recorded;
  // other outcomes keep null.
  if (report.outcome == Outcome::NoResponse && report.cause != SendError::None)
    out["cause"] = SendErrorName(report.cause);
  return out;
}

// Starts from the run document and corrects what only the fleet's result knows. Assigning to an
// existing key replaces its value but leaves it in its place.
Json DeviceJson(const DeviceResult& result, const RunSettings& settings, const ImageFigures& image,
                int exitCode) {
  Json document = ReportJson(result.report, settings, image, exitCode);
  document["outcome"] = DeviceOutcomeName(result);
  // A dry run's device that would be upgraded failed at nothing: its check is what was asked.
  if (result.wouldUpgrade) document["failed_at"] = nullptr;
  if (!result.ran) {
    // Nothing was asked of it: no step failed, and it has no exit code of its own.
    document["exit_code"] = nullptr;
    // Overwrites the step name ReportJson wrote, since an unstarted device's outcome is
    // Interrupted and not Verified.
    document["failed_at"] = nullptr;
  }
  // What the unit is left with, in the words stderr ends with: a reader of the JSON lines
  // (the Ansible module, say) tells each unit's state without knowing the end texts.
  document["left_with"] = nullptr;
  // A current or verified device matches neither branch and keeps null.
  if (!result.ran) {
    document["left_with"] = "Nothing was sent to the Velmar.";
  } else if (!result.current && result.report.outcome != Outcome::Verified) {
    // LeftWith may return null. Only an upgrade then gets the "nothing was changed" sentence; in
    // the other modes the key stays null.
    const char* left = LeftWith(result.report);
    if (left != nullptr)
      document["left_with"] = left;
    else if (result.report.mode == RunMode::Upgrade)
      document["left_with"] = "Nothing was changed on the Velmar.";
  }
  return document;
}

}  // namespace velmar
