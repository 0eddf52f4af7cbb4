#include "tools/upgrade/log_view.h"

#include <algorithm>

#include "upgrade/end_texts.h"
#include "workflow/device_address.h"

namespace velmar {

std::string CTenths::Line(Step step, uint32_t position, uint32_t maximum) {
  if (step != Step::Programming || maximum == 0) return {};
  const uint32_t shown = std::min(position, maximum);
  const int tenth = static_cast<int>(uint64_t{shown} * 10 / maximum);
  if (tenth == last_) return {};
  last_ = tenth;
  return "progress: " + std::to_string(shown) + "/" + std::to_string(maximum) + " records (" +
         std::to_string(uint64_t{shown} * 100 / maximum) + "%)";
}

std::string LogDeviceName(const DeviceTarget& target) {
  return DottedAddress(target.address) + ":" + std::to_string(target.port);
}

void CLoggedOutput::LogLine(std::string_view line) {
  // The file keeps the command on one line: its lines are stamped, so none is pasted whole.
  log_.Line(where_, CommandLineLogLine(line, "    " + recover_));
  inner_.LogLine(line);
}

void CLoggedOutput::Progress(Step step, uint32_t position, uint32_t maximum) {
  if (const std::string line = tenths_.Line(step, position, maximum); !line.empty())
    log_.Line(where_, line);
  inner_.Progress(step, position, maximum);
}

CLoggedFleetView::CLoggedFleetView(IFleetView& inner, CRunLog& log,
                                   const std::vector<DeviceTarget>& targets,
                                   std::vector<std::string> recover)
    : inner_(inner), log_(log), recover_(std::move(recover)), tenths_(targets.size()) {
  for (const DeviceTarget& target : targets) where_.push_back(LogDeviceName(target));
}

void CLoggedFleetView::DeviceLog(size_t index, std::string_view line) {
  log_.Line(where_[index], CommandLineLogLine(line, "    " + recover_[index]));
  inner_.DeviceLog(index, line);
}

void CLoggedFleetView::DeviceProgress(size_t index, Step step, uint32_t position,
                                      uint32_t maximum) {
  std::string line;
  {
    // Each device reports from its own thread; its tenths are its own.
    std::scoped_lock guard(lock_);
    line = tenths_[index].Line(step, position, maximum);
  }
  if (!line.empty()) log_.Line(where_[index], line);
  inner_.DeviceProgress(index, step, position, maximum);
}

void CLoggedFleetView::DeviceError(size_t index, std::string_view text) {
  log_.Line(where_[index], text);
  inner_.DeviceError(index, text);
}

}  // namespace velmar
