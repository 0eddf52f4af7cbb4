#include "tools/upgrade/report_view.h"

#include "tools/upgrade/json_report.h"
#include "workflow/device_address.h"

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

CReportView::CReportView(IFleetView& inner, CReportFile& report, size_t devices)
    : inner_(inner), report_(report), starts_(devices) {}

void CReportView::DeviceStarted(size_t index) {
  {
    std::scoped_lock guard(lock_);
    starts_[index] = std::chrono::system_clock::now();
  }
  inner_.DeviceStarted(index);
}

void CReportView::DeviceEnded(size_t index, const DeviceResult& result) {
  std::optional<std::chrono::system_clock::time_point> start;
  if (result.ran) {
    std::scoped_lock guard(lock_);
    start = starts_[index];
  }
  report_.Write(RowOf(result, start, std::chrono::system_clock::now()));
  inner_.DeviceEnded(index, result);
}

}  // namespace velmar
