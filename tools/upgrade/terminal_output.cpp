#include "tools/upgrade/terminal_output.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "tools/upgrade/rerun_command.h"
#include "upgrade/end_texts.h"
#include "workflow/log_texts.h"

namespace velmar {
namespace {

std::string Format(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// At most five characters: "8.4 s" below ten seconds, "37 s" below a minute, "4:05" below an
// hour, "2.4 h" after.
std::string Duration(double seconds, bool tenths) {
  if (seconds < 9.95 && tenths) return Format("%.1f s", seconds);
  if (seconds < 59.5) return Format("%.0f s", seconds);
  if (seconds < 3599.5) {
    const long whole = std::lround(seconds);
    return Format("%ld:%02ld", whole / 60, whole % 60);
  }
  return Format("%.1f h", std::min(seconds / 3600, 99.0));
}

}  // namespace

std::string RenderProgressBar(uint32_t position, uint32_t maximum, double rate, int columns) {
  const size_t room = static_cast<size_t>(std::max(columns - 1, 1));
  position = std::min(position, maximum);
  const double fraction = maximum > 0 ? static_cast<double>(position) / maximum : 0;
  const int digits = static_cast<int>(std::to_string(maximum).size());
  const std::string counts = Format("%*u/%u", digits, position, maximum);
  const std::string percent = Format("%3.0f%%", fraction * 100);
  // Rate and time left, long and short; blanks of the same width while the rate is unknown,
  // so the bar keeps its length from the first draw on.
  auto figures = [&](bool longForm) {
    const double known = rate > 0 ? rate : 1;
    const double left = rate > 0 ? (maximum - position) / rate : 0;
    std::string text = longForm
                           ? Format(" %6.0f rec/s  %5s left", known, Duration(left, true).c_str())
                           : Format(" %5.0f/s %5s left", known, Duration(left, false).c_str());
    return rate > 0 ? text : std::string(text.size(), ' ');
  };
  // Longest first; each keeps records, rate and time left as long as there is room for them.
  const std::string tails[] = {counts + " records " + percent + figures(true),
                               counts + " " + percent + figures(false), counts + figures(false),
                               percent + figures(false)};
  constexpr size_t kShortestBar = 8;  // "[" 6 cells "]"
  constexpr size_t kLongestBar = 52;
  for (const std::string& tail : tails) {
    if (tail.size() + 1 + kShortestBar > room) continue;
    const size_t cells = std::min(room - tail.size() - 1, kLongestBar) - 2;
    const auto filled = static_cast<size_t>(fraction * static_cast<double>(cells));
    return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] " + tail;
  }
  for (const std::string& tail : tails)
    if (tail.size() <= room) return tail;
  return tails[3].substr(0, room);
}

namespace {

// The terminal's size behind `stream`, or the variable's value (`fallback` without one) for
// each side the stream cannot tell.
int TerminalSide(std::FILE* stream, bool rows, const char* variable, int fallback) {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (GetConsoleScreenBufferInfo(handle, &info)) {
    return rows ? info.srWindow.Bottom - info.srWindow.Top + 1
                : info.srWindow.Right - info.srWindow.Left + 1;
  }
#else
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && (rows ? size.ws_row : size.ws_col) > 0)
    return rows ? size.ws_row : size.ws_col;
#endif
  const char* text = std::getenv(variable);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

}  // namespace

int TerminalColumns(std::FILE* stream) {
  return TerminalSide(stream, false, "COLUMNS", 80);
}

int TerminalRows(std::FILE* stream) {
  return TerminalSide(stream, true, "LINES", 24);
}

CTerminalOutput::CTerminalOutput(const TerminalStreams& streams)
    : log_{streams.log},
      progress_{streams.progress},
      interactive_(streams.interactive),
      showProgress_(streams.showProgress) {}

CTerminalOutput::~CTerminalOutput() {
  StopWait();
}

void CTerminalOutput::SetDevice(std::string where, std::string recoverCommand) {
  std::scoped_lock guard(lock_);
  where_ = std::move(where);
  recover_ = CommandLogLines(recoverCommand);
}

void CTerminalOutput::Write(Stream& stream, const std::string& text) {
  if (!stream.open) return;
  if (std::fputs(text.c_str(), stream.file) < 0 || std::fflush(stream.file) != 0)
    stream.open = false;
}

void CTerminalOutput::WatchInterrupt(const std::atomic<bool>& interrupt) {
  std::scoped_lock guard(lock_);
  interrupt_ = &interrupt;
}

void CTerminalOutput::ClearEchoLocked() {
  if (!interactive_ || interrupt_ == nullptr || !*interrupt_ || echoCleared_) return;
  echoCleared_ = true;
  if (barLength_ == 0) Write(progress_, "\r  \r");
}

void CTerminalOutput::ClearBar() {
  if (barLength_ == 0) return;
  // The two columns after the bar may hold the ^C the terminal echoed.
  Write(progress_, "\r" + std::string(barLength_ + 2, ' ') + "\r");
  barLength_ = 0;
}

void CTerminalOutput::StartWaitLocked() {
  if (!interactive_ || !showProgress_ || waitThread_.joinable()) return;
  waiting_ = true;
  waitStart_ = std::chrono::steady_clock::now();
  waitThread_ = std::thread([this] { WaitLoop(); });
}

void CTerminalOutput::WaitLoop() {
  std::unique_lock guard(lock_);
  // Drawn from the first second on: an answer that comes at once shows no wait.
  while (!wake_.wait_for(guard, std::chrono::milliseconds(200), [this] { return !waiting_; })) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart_).count();
    if (seconds < 1) continue;
    std::string line = "  waiting for " + (where_.empty() ? std::string("the Velmar") : where_) +
                       " to answer: " + Duration(seconds, true);
    // As the bar, it leaves the last column free and two for a ^C.
    const int columns = std::min(TerminalColumns(progress_.file), static_cast<int>(kLineWidth) + 1);
    line = line.substr(0, static_cast<size_t>(std::max(columns - 3, 1)));
    Write(progress_,
          "\r" + line + std::string(barLength_ > line.size() ? barLength_ - line.size() : 0, ' '));
    barLength_ = line.size();
  }
}

void CTerminalOutput::StopWait() {
  {
    std::scoped_lock guard(lock_);
    if (!waitThread_.joinable()) return;
    waiting_ = false;
  }
  wake_.notify_all();
  waitThread_.join();
}

void CTerminalOutput::LogLine(std::string_view line) {
  StopWait();
  std::scoped_lock guard(lock_);
  ClearEchoLocked();
  ClearBar();
  const std::string shown = CommandLineLogLine(line, recover_);
  // The command to type is laid out already: a break of its own would not run when pasted.
  const bool command = line == texts::kStaysInBootloader;
  // The log's lines end in CR LF and a terminal wants LF; the version line's own CR LF leaves
  // a line of one space, which says nothing here. A line too long for 80 columns goes on
  // below, indented under its start.
  std::string text;
  size_t start = 0;
  while (start <= shown.size()) {
    const size_t end = std::min(shown.find("\r\n", start), shown.size());
    const std::string_view piece = std::string_view(shown).substr(start, end - start);
    if (piece.empty() || piece.find_first_not_of(' ') != std::string_view::npos) {
      const size_t lead = std::min(piece.find_first_not_of(' '), piece.size());
      text.append(piece.size() <= kLineWidth || command
                      ? std::string(piece)
                      : WrapWords(piece, std::string(lead + 2, ' ')))
          .append("\n");
    }
    start = end + 2;
  }
  Write(log_, text);
  if (line == texts::kWaiting) StartWaitLocked();
}

void CTerminalOutput::Progress(Step step, uint32_t position, uint32_t maximum) {
  if (!showProgress_ || step != Step::Programming || maximum == 0) return;
  StopWait();
  std::scoped_lock guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (!streaming_) {
    streaming_ = true;
    streamStart_ = now;
    firstPosition_ = position;
    lastTenth_ = -1;
  }
  const double seconds = std::chrono::duration<double>(now - streamStart_).count();
  // No rate before a timer period has passed: the first would be a guess.
  const double rate =
      seconds >= 0.25 && position > firstPosition_ ? (position - firstPosition_) / seconds : 0;
  if (interactive_) {
    // Two columns are left for the ^C a terminal echoes after the bar: it must not wrap.
    const std::string bar =
        RenderProgressBar(position, maximum, rate, TerminalColumns(progress_.file) - 2);
    Write(progress_,
          "\r" + bar + std::string(barLength_ > bar.size() ? barLength_ - bar.size() : 0, ' '));
    barLength_ = bar.size();
    return;
  }
  const double fraction = std::min(1.0, static_cast<double>(position) / maximum);
  const int tenth = static_cast<int>(fraction * 10);
  if (tenth == lastTenth_) return;
  lastTenth_ = tenth;
  std::string text = Format("progress: %u/%u records (%.0f%%)", position, maximum, fraction * 100);
  if (rate > 0) {
    text += Format(", %.0f rec/s, ", rate) +
            Duration((maximum - std::min(position, maximum)) / rate, true) + " left";
  }
  Write(progress_, text + "\n");
}

void CTerminalOutput::EndProgress(bool interrupted) {
  StopWait();
  std::scoped_lock guard(lock_);
  if (interrupted) {
    ClearEchoLocked();
    ClearBar();
  } else if (barLength_ > 0) {
    Write(progress_, "\n");
  }
  barLength_ = 0;
}

}  // namespace velmar
