#pragma once
// The step between the options and the run: what the options name is read and checked — the
// firmware, the --addresses file, the --report and --log files — before anything is sent. A refusal
// here leaves no file behind and sends nothing, as one of the parse does.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/upgrade/firmware.h"
#include "tools/upgrade/options.h"
#include "tools/upgrade/report_file.h"
#include "tools/upgrade/run_log.h"

namespace velmar {

struct PreparedRun {
  CFirmware firmware;
  std::vector<DeviceTarget> targets;  // empty for --info, a scan, and a fleet a scan will find
  // --report's file, open for appending; empty without --report, and in a dry run, which
  // checks the file and writes nothing to it.
  std::unique_ptr<CReportFile> report;
  // --log's file, open for appending; empty without --log, and in a dry run, which checks the
  // file and writes nothing to it.
  std::unique_ptr<CRunLog> log;
};

// Fills `prepared`; the refusal's reason when a file does not hold what the run needs.
std::optional<std::string> Prepare(const Options& options, PreparedRun& prepared);

}  // namespace velmar
