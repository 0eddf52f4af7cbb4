#include "tools/upgrade/terminal_output.h"

#include <algorithm>
#include <string>

namespace velmar {

CTerminalOutput::CTerminalOutput(std::FILE* log, std::FILE* progress, bool interactive,
                                 bool showProgress)
    : log_(log), progress_(progress), interactive_(interactive), showProgress_(showProgress) {}

void CTerminalOutput::ClearBar() {
  if (!barShown_) return;
  std::fputs("\r\033[K", progress_);
  barShown_ = false;
}

void CTerminalOutput::LogLine(std::string_view line) {
  ClearBar();
  // The log's lines end in CR LF; a terminal and a pipe want LF.
  std::string text;
  for (size_t i = 0; i < line.size(); ++i)
    if (!(line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n')) text += line[i];
  std::fprintf(log_, "%s\n", text.c_str());
  std::fflush(log_);
}

void CTerminalOutput::Progress(Step step, uint32_t position, uint32_t maximum) {
  if (!showProgress_ || step != Step::Programming || maximum == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!streaming_) {
    streaming_ = true;
    streamStart_ = now;
    lastTenth_ = -1;
  }
  const double fraction = std::min(1.0, static_cast<double>(position) / maximum);
  const double seconds = std::chrono::duration<double>(now - streamStart_).count();
  const double rate = seconds > 0 ? position / seconds : 0;
  const double left = rate > 0 ? (maximum - std::min(position, maximum)) / rate : 0;
  if (interactive_) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    std::fprintf(progress_, "\r\033[K[%s%s] %u/%u records %3.0f%% %6.0f rec/s %5.1f s left",
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 position, maximum, fraction * 100, rate, left);
    barShown_ = true;
  } else {
    const int tenth = static_cast<int>(fraction * 10);
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(progress_, "progress: %u/%u records (%.0f%%), %.0f rec/s, %.1f s left\n", position,
                 maximum, fraction * 100, rate, left);
  }
  std::fflush(progress_);
}

void CTerminalOutput::EndProgress() {
  if (barShown_) std::fputs("\n", progress_);
  barShown_ = false;
  std::fflush(progress_);
}

}  // namespace velmar
