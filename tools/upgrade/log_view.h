#pragma once
// The views that copy a run's log into --log's file as they pass it on: one device's run, and
// a fleet's devices, each line after its device's address and port.
#include <mutex>
#include <string>
#include <vector>

#include "tools/upgrade/run_log.h"
#include "upgrade/fleet_runner.h"

namespace velmar {

// "progress: 240/2400 records (10%)" each time the stream passes a tenth; nothing otherwise.
class CTenths {
 public:
  std::string Line(Step step, uint32_t position, uint32_t maximum);

 private:
  int last_ = -1;
};

// One device's run: its log lines (the advice to run this program again as the command that
// does it) and its progress by tenths.
class CLoggedOutput final : public IRunnerOutput {
 public:
  CLoggedOutput(IRunnerOutput& inner, CRunLog& log, std::string where, std::string recover)
      : inner_(inner), log_(log), where_(std::move(where)), recover_(std::move(recover)) {}
  void LogLine(std::string_view line) override;
  void Progress(Step step, uint32_t position, uint32_t maximum) override;

 private:
  IRunnerOutput& inner_;
  CRunLog& log_;
  std::string where_;
  std::string recover_;
  CTenths tenths_;
};

// A fleet's devices, as one device's run logs each.
class CLoggedFleetView final : public IFleetView {
 public:
  // `recover(i)`: the command that runs device i's upgrade again.
  CLoggedFleetView(IFleetView& inner, CRunLog& log, const std::vector<DeviceTarget>& targets,
                   std::vector<std::string> recover);
  void DeviceStarted(size_t index) override { inner_.DeviceStarted(index); }
  void DeviceLog(size_t index, std::string_view line) override;
  void DeviceProgress(size_t index, Step step, uint32_t position, uint32_t maximum) override;
  void DeviceError(size_t index, std::string_view text) override;
  void DeviceEnded(size_t index, const DeviceResult& result) override {
    inner_.DeviceEnded(index, result);
  }

 private:
  IFleetView& inner_;
  CRunLog& log_;
  std::vector<std::string> where_;
  std::vector<std::string> recover_;
  std::mutex lock_;
  std::vector<CTenths> tenths_;
};

// "127.0.0.1:6234": how the log names a device, its port always given.
std::string LogDeviceName(const DeviceTarget& target);

}  // namespace velmar
