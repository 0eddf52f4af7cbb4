#pragma once
// --log FILE: the whole log of a run for a bench's records, beside --report's one row per
// device: every line the person's view gives (each device's log lines, its progress by tenths,
// the link's messages and the last words), each stamped with its UTC time. A fleet writes one
// file, each device's lines after its address and port as its log on screen shows them, so
// one run is one file to keep and `grep 127.0.0.5:6234:` tells one unit's story. What the file
// holds does not depend on --quiet, --json or a terminal: the same run gives the same record.
// Runs append, each between a line that names its command and one with its exit code.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class CRunLog {
 public:
  CRunLog() = default;
  ~CRunLog();
  CRunLog(const CRunLog&) = delete;
  CRunLog& operator=(const CRunLog&) = delete;

  // The refusal a run would give `path`, in the words --report's gives its file (no regular
  // file, a folder that does not exist); nothing when it would be opened. Makes no file.
  static std::optional<std::string> Check(const std::string& path);
  // Opens `path` for appending, making it when new; false, with `error` as Check words it.
  bool Open(const std::string& path, std::string& error);

  // The run's first line: this program's version and the command as given (`arguments` after
  // the program's name); and its last, the exit code.
  void Begin(int argc, const char* const* argv);
  void End(int exitCode);
  // `text` about `device` ("127.0.0.1:6234"; empty: about the run), one stamped line for each
  // of its lines (LF or CR LF). From any thread; each line is written whole.
  void Line(std::string_view device, std::string_view text);
  // The same, stamped at `utc` ("2027-01-02T21:50:00.123Z"): for tests.
  std::string Stamped(std::string_view utc, std::string_view device, std::string_view text) const;

 private:
  std::FILE* file_ = nullptr;
  std::mutex lock_;
  bool failed_ = false;  // the first failed write was told on stderr
};

}  // namespace velmar
