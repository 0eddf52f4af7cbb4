#include "tools/upgrade/run_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tools/upgrade/report_file.h"
#include "tools/upgrade/rerun_command.h"

#ifndef VELMAR_PROGRAM_VERSION
#define VELMAR_PROGRAM_VERSION "dev"
#endif

namespace velmar {
namespace {

std::optional<std::string> NoRegularFile(const std::string& path) {
  std::error_code ignored;
  const auto status = std::filesystem::status(path, ignored);
  // A device or a pipe keeps no log: /dev/null would throw it away, a FIFO hand it to
  // whoever reads it, once.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return "--log: " + path + " is no regular file: the log must be a file that keeps it";
  return std::nullopt;
}

}  // namespace

CRunLog::~CRunLog() {
  if (file_ != nullptr) std::fclose(file_);
}

std::optional<std::string> CRunLog::Check(const std::string& path) {
  if (auto refused = NoRegularFile(path)) return refused;
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return "--log: cannot open " + path + ": " + std::strerror(errno);
    std::fclose(file);
    return std::nullopt;
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!std::filesystem::is_directory(folder, ignored))
    return "--log: cannot open " + path + ": " + std::strerror(ENOENT);
  return std::nullopt;
}

bool CRunLog::Open(const std::string& path, std::string& error) {
  if (auto refused = NoRegularFile(path)) {
    error = *refused;
    return false;
  }
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) {
    error = "--log: cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void CRunLog::Begin(int argc, const char* const* argv) {
  std::string command = "velmar-upgrade";
  for (int i = 1; i < argc; ++i) command += " " + ShellWord(argv[i]);
  Line({}, std::string("velmar-upgrade ") + VELMAR_PROGRAM_VERSION + ": " + command);
}

void CRunLog::End(int exitCode) {
  Line({}, "velmar-upgrade: exit " + std::to_string(exitCode));
}

std::string CRunLog::Stamped(std::string_view utc, std::string_view device,
                             std::string_view text) const {
  std::string lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // The version line's own CR LF leaves a line of one space, which says nothing.
    if (piece.find_first_not_of(' ') != std::string_view::npos) {
      lines.append(utc).append(" ");
      if (!device.empty()) lines.append(device).append(": ");
      lines.append(piece).append("\n");
    }
    start = end + 1;
  }
  return lines;
}

void CRunLog::Line(std::string_view device, std::string_view text) {
  const std::string lines = Stamped(UtcText(std::chrono::system_clock::now()), device, text);
  std::scoped_lock guard(lock_);
  if (file_ == nullptr || lines.empty()) return;
  // Unbuffered beyond the line: a run stopped after it loses none of what it had logged.
  if (std::fputs(lines.c_str(), file_) >= 0 && std::fflush(file_) == 0) return;
  if (!failed_) {
    failed_ = true;
    std::cerr << "velmar-upgrade: --log: cannot write: " << std::strerror(errno) << "\n";
  }
}

}  // namespace velmar
