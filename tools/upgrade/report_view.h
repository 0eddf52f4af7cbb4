#pragma once
// A fleet's view that also keeps --report's record: each device's row is written as it ends,
// stamped with the wall-clock times it started and ended; the rest goes to the view it wraps.
#include <chrono>
#include <mutex>
#include <vector>

#include "tools/upgrade/report_file.h"
#include "upgrade/fleet_runner.h"

namespace velmar {

// A device's row: a started one with its times, a never-started one with its outcome alone.
ReportRow RowOf(const DeviceResult& result,
                std::optional<std::chrono::system_clock::time_point> start,
                std::chrono::system_clock::time_point end);

class CReportView final : public IFleetView {
 public:
  CReportView(IFleetView& inner, CReportFile& report, size_t devices);
  void DeviceStarted(size_t index) override;
  void DeviceLog(size_t index, std::string_view line) override { inner_.DeviceLog(index, line); }
  void DeviceProgress(size_t index, Step step, uint32_t position, uint32_t maximum) override {
    inner_.DeviceProgress(index, step, position, maximum);
  }
  void DeviceError(size_t index, std::string_view text) override {
    inner_.DeviceError(index, text);
  }
  void DeviceEnded(size_t index, const DeviceResult& result) override;

 private:
  IFleetView& inner_;
  CReportFile& report_;
  std::mutex lock_;
  std::vector<std::chrono::system_clock::time_point> starts_;
};

}  // namespace velmar
