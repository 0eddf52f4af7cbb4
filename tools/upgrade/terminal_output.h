#pragma once
// The person's view of a run: log lines as the window's status log shows them, and the
// stream's progress, a bar redrawn in place on a terminal and plain lines every tenth
// otherwise. A stream that was closed (a pipe whose reader left) is written no more.
#include <chrono>
#include <cstdio>
#include <string>

#include "upgrade/upgrade_runner.h"

namespace velmar {

// One bar line that fits `columns` without touching the last column, so no terminal wraps
// it: the bar, records, rate and time left, shortened as the width needs. `rate` is records
// a second; 0 while it is not known yet, and then neither rate nor time left is shown.
std::string RenderProgressBar(uint32_t position, uint32_t maximum, double rate, int columns);

// The width of the terminal behind `stream`; COLUMNS or 80 when it has none.
int TerminalColumns(std::FILE* stream);
// Its height; LINES or 24 when it has none.
int TerminalRows(std::FILE* stream);

// Where a run's view goes, and how; `log` and `progress` may be the same stream.
struct TerminalStreams {
  std::FILE* log = stdout;       // the log lines
  std::FILE* progress = stderr;  // the bar or the progress lines, and the messages
  bool interactive = false;      // `progress` is a terminal: the bar is redrawn in place
  bool showProgress = true;      // not --quiet
};

class CTerminalOutput final : public IRunnerOutput {
 public:
  explicit CTerminalOutput(const TerminalStreams& streams);
  void LogLine(std::string_view line) override;
  void Progress(Step step, uint32_t position, uint32_t maximum) override;
  void EndProgress();

 private:
  struct Stream {
    std::FILE* file;
    bool open = true;
  };
  // Writes and flushes; after a failed write (EPIPE, EIO) the stream is left alone.
  static void Write(Stream& stream, const std::string& text);
  void ClearBar();

  Stream log_;
  Stream progress_;
  bool interactive_;
  bool showProgress_;
  size_t barLength_ = 0;  // characters of the bar on screen; 0: none shown
  int lastTenth_ = -1;
  std::chrono::steady_clock::time_point streamStart_{};
  uint32_t firstPosition_ = 0;
  bool streaming_ = false;
};

}  // namespace velmar
