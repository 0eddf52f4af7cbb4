#include "tools/upgrade/json_report.h"

#include <cmath>

#include "tools/upgrade/exit_codes.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

using Json = nlohmann::ordered_json;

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
  return "no-response";
}

Json ImageJson(const ImageFigures& image) {
  Json firmware;
  if (image.file.empty()) {
    firmware = {{"version", kFirmwareVersion}, {"release_date", kReleaseDate}, {"file", nullptr}};
  } else {
    firmware = {{"version", nullptr}, {"release_date", nullptr}, {"file", image.file}};
  }
  firmware["sha256"] = image.sha256;
  return {{"firmware", firmware},
          {"records", image.records},
          {"frames",
           (image.records + CLoaderEngine::kRecordsPerFrame - 1) / CLoaderEngine::kRecordsPerFrame},
          {"image", {{"start", image.start}, {"length", image.length}, {"crc", image.crc}}}};
}

Json RefusalJson(const std::string& reason) {
  return {{"outcome", "refused"}, {"exit_code", kExitUsage}, {"reason", reason}};
}

Json ReportJson(const UpgradeReport& report, const RunSettings& settings, const ImageFigures& image,
                int exitCode) {
  const char* modes[] = {"upgrade", "probe", "verify"};
  const bool succeeded = report.outcome == Outcome::Verified;
  const double programming = report.phaseSeconds[2];
  // Milliseconds are as fine as a run's times mean anything.
  const auto seconds = [](double value) { return std::round(value * 1000) / 1000; };
  const auto perSecond = [&](double amount) {
    return programming > 0 ? Json(std::round(amount / programming)) : Json();
  };
  const Json info = ImageJson(image);
  Json out = {
      {"outcome", OutcomeName(report)},
      {"exit_code", exitCode},
      {"mode", modes[static_cast<int>(report.mode)]},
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
      {"program_tries", settings.programFrame.count},
      {"resend_ms", settings.programFrame.delayMs},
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
  out["checkpoints"] = nullptr;
  if (report.checkpointEvery > 0) {
    out["checkpoints"] = {{"every", report.checkpointEvery},
                          {"checked", report.checkpoints},
                          {"jumps_back", report.jumpsBack},
                          {"frames_resent", report.framesResent}};
  }
  out["resume"] = nullptr;
  if (report.resumeAsked) {
    out["resume"] = {{"frame", report.resumeFrame ? Json(*report.resumeFrame) : Json()},
                     {"address", report.resumeFrame ? Json(report.resumeAddress) : Json()},
                     {"crc_requests", report.resumeRequests}};
  }
  if (report.versionMajor >= 0) {
    out["bootloader_version"] =
        std::to_string(report.versionMajor) + "." + std::to_string(report.versionMinor);
  }
  if (report.deviceCrc) out["device_crc"] = *report.deviceCrc;
  if (report.outcome == Outcome::NoResponse && report.cause != SendError::None)
    out["cause"] = SendErrorName(report.cause);
  return out;
}

}  // namespace velmar
