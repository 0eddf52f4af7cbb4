#pragma once
// The person's view of a run: log lines as the window's status log shows them, wrapped at
// words within 80 columns, and the stream's progress, a bar redrawn in place on a terminal and
// plain lines every tenth otherwise. While the device has not answered yet, a terminal shows
// the seconds waited. A stream that was closed (a pipe whose reader left) is written no more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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
  ~CTerminalOutput() override;
  CTerminalOutput(const CTerminalOutput&) = delete;
  CTerminalOutput& operator=(const CTerminalOutput&) = delete;
  // How the wait names the device ("127.0.0.1:6234"), and the command that recovers it, which
  // the log gives in place of the window's "press Upgrade".
  void SetDevice(std::string where, std::string recoverCommand);
  // Ctrl-C: the terminal echoes ^C where the cursor is, bar or not; the first line written
  // after `interrupt` is set takes it off.
  void WatchInterrupt(const std::atomic<bool>& interrupt);
  void LogLine(std::string_view line) override;
  void Progress(Step step, uint32_t position, uint32_t maximum) override;
  // Ends the bar's line; `interrupted`: takes the bar off instead (with the ^C the terminal
  // echoed after it), so the message that follows starts on a clean line.
  void EndProgress(bool interrupted = false);

 private:
  struct Stream {
    std::FILE* file;
    bool open = true;
  };
  // Writes and flushes; after a failed write (EPIPE, EIO) the stream is left alone.
  static void Write(Stream& stream, const std::string& text);
  // With lock_ held.
  void ClearBar();
  void ClearEchoLocked();
  void StartWaitLocked();
  // Without lock_ held: the wait's line is taken off once its thread has ended.
  void StopWait();
  void WaitLoop();

  Stream log_;
  Stream progress_;
  bool interactive_;
  bool showProgress_;
  size_t barLength_ = 0;  // characters of the bar on screen; 0: none shown
  int lastTenth_ = -1;
  std::chrono::steady_clock::time_point streamStart_{};
  uint32_t firstPosition_ = 0;
  bool streaming_ = false;
  std::string where_;
  std::string recover_;
  const std::atomic<bool>* interrupt_ = nullptr;
  bool echoCleared_ = false;
  // The wait's thread redraws one line until the device answers or the run ends.
  std::mutex lock_;
  std::condition_variable wake_;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point waitStart_{};
  std::thread waitThread_;
};

}  // namespace velmar
