#pragma once
// Log lines on stdout as the window's status log shows them; progress on stderr: a bar
// redrawn in place on a terminal, plain lines every tenth otherwise.
#include <chrono>
#include <cstdio>

#include "tools/upgrade/upgrade_runner.h"

namespace velmar {

class CTerminalOutput final : public IRunnerOutput {
 public:
  CTerminalOutput(std::FILE* log, std::FILE* progress, bool interactive, bool showProgress);
  void LogLine(std::string_view line) override;
  void Progress(Step step, uint32_t position, uint32_t maximum) override;
  void EndProgress();

 private:
  void ClearBar();

  std::FILE* log_;
  std::FILE* progress_;
  bool interactive_;
  bool showProgress_;
  bool barShown_ = false;
  int lastTenth_ = -1;
  std::chrono::steady_clock::time_point streamStart_{};
  bool streaming_ = false;
};

}  // namespace velmar
