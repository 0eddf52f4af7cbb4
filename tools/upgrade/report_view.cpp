#include "tools/upgrade/report_view.h"

#include "tools/upgrade/json_report.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {

ReportRow RowOf(const DeviceResult& result,
                std::optional<std::chrono::system_clock::time_point> start,
                std::chrono::system_clock::time_point end) {
  ReportRow row;
  row.address = DottedAddress(result.target.address);
  row.port = result.target.port;
  row.outcome = DeviceOutcomeName(result);
  if (!result.ran) return row;
  const UpgradeReport& r = result.report;
  if (!result.current && !result.wouldUpgrade && r.outcome != Outcome::Verified)
    row.failedAt = StepName(r.failedAt);
  if (r.versionMajor >= 0)
    row.bootloaderVersion = std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor);
  row.start = start;
  row.end = end;
  row.seconds = result.seconds;
  row.resends = r.counters.resends;
  row.jumpsBack = r.jumpsBack;
  return row;
}

ReportRow UpgradingRow(const DeviceTarget& target, std::chrono::system_clock::time_point start) {
  ReportRow row;
  row.address = DottedAddress(target.address);
  row.port = target.port;
  row.outcome = kUpgradingOutcome;
  row.start = start;
  return row;
}

bool StartsChangingFlash(std::string_view line) {
  // The workflow says which firmware it programs right before it sends the erase (or, resuming,
  // the first frame): the one moment every upgrade passes before its flash changes.
  static const std::string kLine = texts::ProgrammingWith("");  // "... with :"
  const std::string_view prefix(kLine.data(), kLine.size() - 1);
  return line.substr(0, prefix.size()) == prefix && line.back() == ':';
}

CReportView::CReportView(IFleetView& inner, CReportFile& report,
                         const std::vector<DeviceTarget>& targets)
    : inner_(inner), report_(report), targets_(targets), starts_(targets.size()) {}

void CReportView::DeviceStarted(size_t index) {
  {
    std::scoped_lock guard(lock_);
    starts_[index] = std::chrono::system_clock::now();
  }
  inner_.DeviceStarted(index);
}

void CReportView::DeviceLog(size_t index, std::string_view line) {
  if (StartsChangingFlash(line)) {
    std::chrono::system_clock::time_point start;
    {
      std::scoped_lock guard(lock_);
      start = starts_[index];
    }
    // Written on the device's own thread before the workflow goes on to send the erase.
    report_.Write(UpgradingRow(targets_[index], start));
  }
  inner_.DeviceLog(index, line);
}

void CReportView::DeviceEnded(size_t index, const DeviceResult& result) {
  std::optional<std::chrono::system_clock::time_point> start;
  // The slot of a device that never ran still holds the clock's epoch, so it is not read.
  if (result.ran) {
    std::scoped_lock guard(lock_);
    start = starts_[index];
  }
  report_.Write(RowOf(result, start, std::chrono::system_clock::now()));
  inner_.DeviceEnded(index, result);
}

void CRecordingOutput::LogLine(std::string_view line) {
  if (report_ != nullptr && StartsChangingFlash(line))
    report_->Write(UpgradingRow(target_, start_));
  inner_.LogLine(line);
}

}  // namespace velmar
