#pragma once
// A fleet's view that also keeps --report's record: each device gets a row before anything on
// it is erased and one as it ends, stamped with the wall-clock times it started and ended; the
// rest goes to the view it wraps.
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "tools/upgrade/report_file.h"
#include "upgrade/fleet_runner.h"

namespace velmar {

// A device's row: a started one with its times, a never-started one with its outcome alone.
ReportRow RowOf(const DeviceResult& result,
                std::optional<std::chrono::system_clock::time_point> start,
                std::chrono::system_clock::time_point end);

// The row a device gets as its flash is about to change ("upgrading", no end yet).
ReportRow UpgradingRow(const DeviceTarget& target, std::chrono::system_clock::time_point start);

// The log line a run writes just before its first erase or write of the flash.
bool StartsChangingFlash(std::string_view line);

class CReportView final : public IFleetView {
 public:
  CReportView(IFleetView& inner, CReportFile& report, const std::vector<DeviceTarget>& targets);
  void DeviceStarted(size_t index) override;
  void DeviceLog(size_t index, std::string_view line) override;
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
  std::vector<DeviceTarget> targets_;
  std::mutex lock_;
  std::vector<std::chrono::system_clock::time_point> starts_;
};

// A single run's output that writes the device's "upgrading" row before its flash changes.
class CRecordingOutput final : public IRunnerOutput {
 public:
  CRecordingOutput(IRunnerOutput& inner, CReportFile* report, DeviceTarget target,
                   std::chrono::system_clock::time_point start)
      : inner_(inner), report_(report), target_(target), start_(start) {}
  void LogLine(std::string_view line) override;
  void Progress(Step step, uint32_t position, uint32_t maximum) override {
    inner_.Progress(step, position, maximum);
  }

 private:
  IRunnerOutput& inner_;
  CReportFile* report_;
  DeviceTarget target_;
  std::chrono::system_clock::time_point start_;
};

}  // namespace velmar
