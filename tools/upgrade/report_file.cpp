#include "tools/upgrade/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace velmar {
namespace {

#ifdef _WIN32
using FileSize = __int64;
int OpenRecord(const std::string& path, bool create) {
  return _open(path.c_str(),
               _O_RDWR | (create ? _O_CREAT : 0) | _O_APPEND | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}
bool IsRegular(int fd) {
  struct _stat64 s {};
  return _fstat64(fd, &s) == 0 && (s.st_mode & _S_IFMT) == _S_IFREG;
}
bool IsRegularOrAbsent(const std::string& path) {
  struct _stat64 s {};
  return _stat64(path.c_str(), &s) != 0 || (s.st_mode & _S_IFMT) == _S_IFREG;
}
int FolderError(const std::string& folder) {
  struct _stat64 s {};
  if (_stat64(folder.c_str(), &s) != 0) return errno;
  // _open says ENOENT of a path through a file, so the dry run says what the run would.
  if ((s.st_mode & _S_IFMT) != _S_IFDIR) return ENOENT;
  return _access(folder.c_str(), 2) == 0 ? 0 : errno;
}
FileSize SizeOf(int fd) {
  return _lseeki64(fd, 0, SEEK_END);
}
bool Truncate(int fd, FileSize size) {
  return _chsize_s(fd, size) == 0;
}
long long WriteSome(int fd, const char* data, size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
long long ReadSome(int fd, char* data, size_t size) {
  return _read(fd, data, static_cast<unsigned>(size));
}
bool Rewind(int fd) {
  return _lseeki64(fd, 0, SEEK_SET) == 0;
}
void CloseRecord(int fd) {
  _close(fd);
}
// False when another process holds the file and `wait` is false.
bool LockRecord(int fd, bool wait) {
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), flags, 0, MAXDWORD, MAXDWORD,
                    &whole) != 0;
}
#else
using FileSize = off_t;
int OpenRecord(const std::string& path, bool create) {
  // A FIFO opened for reading and writing does not wait for a writer; it is refused below.
  return ::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_APPEND | O_CLOEXEC | O_NONBLOCK,
                0666);
}
bool IsRegular(int fd) {
  struct stat s {};
  return ::fstat(fd, &s) == 0 && S_ISREG(s.st_mode);
}
bool IsRegularOrAbsent(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) != 0 || S_ISREG(s.st_mode);
}
int FolderError(const std::string& folder) {
  struct stat s {};
  if (::stat(folder.c_str(), &s) != 0) return errno;
  if (!S_ISDIR(s.st_mode)) return ENOTDIR;
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}
FileSize SizeOf(int fd) {
  return ::lseek(fd, 0, SEEK_END);
}
bool Truncate(int fd, FileSize size) {
  return ::ftruncate(fd, size) == 0;
}
long long WriteSome(int fd, const char* data, size_t size) {
  return ::write(fd, data, size);
}
long long ReadSome(int fd, char* data, size_t size) {
  return ::read(fd, data, size);
}
bool Rewind(int fd) {
  return ::lseek(fd, 0, SEEK_SET) == 0;
}
void CloseRecord(int fd) {
  ::close(fd);
}
bool LockRecord(int fd, bool wait) {
  // flock's lock belongs to this open file: a second run (or another thread's open) is held
  // off, and the lock ends with the process however it ends, kill -9 included.
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
#endif

// The errno an open that makes `path` would fail with, 0 when it would make it: its folder must
// be one this program may write in.
int CreateError(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return FolderError(folder.string());
}

bool EndsWithJsonl(const std::string& path) {
  constexpr std::string_view kSuffix = ".jsonl";
  if (path.size() < kSuffix.size()) return false;
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    const char c = path[path.size() - kSuffix.size() + i];
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(c))) != kSuffix[i]) return false;
  }
  return true;
}

// A CSV cell: quoted when it holds a comma, a quote or a line end, quotes doubled.
std::string Cell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The cells of one CSV line, quotes undone; a line cut inside a quoted cell ends that cell.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The fields of a record's row that say what became of a firmware's rollout.
struct RolloutFields {
  std::string outcome, failedAt, sha256, endUtc;
};

std::optional<RolloutFields> RolloutFieldsOf(std::string_view line, bool jsonLines) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (jsonLines) {
    const auto row = nlohmann::json::parse(line, nullptr, false);
    if (!row.is_object()) return std::nullopt;
    const auto text = [&row](const char* key) {
      const auto found = row.find(key);
      return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    return RolloutFields{text("outcome"), text("failed_at"), text("sha256"), text("end_utc")};
  }
  const std::vector<std::string> cells = Cells(line);
  if (cells.size() < 12) return std::nullopt;
  return RolloutFields{cells[2], cells[3], cells[6], cells[8]};
}

// What the file already holds: its first line, whether its last byte ends a line, and the
// last word on this firmware's rollout. Nothing when the file is empty.
struct Existing {
  std::string firstLine;
  bool endsLine = true;
  std::optional<RolloutFields> rollout;  // the last rollout row of this firmware
};

std::optional<Existing> ReadExisting(int fd, bool jsonLines, const std::string& sha256,
                                     std::string& error) {
  std::string text;
  if (!Rewind(fd)) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  char buffer[1 << 16];
  for (;;) {
    const long long got = ReadSome(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (text.empty()) return std::nullopt;
  Existing existing;
  existing.endsLine = text.back() == '\n';
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (first) {
      existing.firstLine = line.substr(0, 4096);
      if (!existing.firstLine.empty() && existing.firstLine.back() == '\r')
        existing.firstLine.pop_back();
    }
    if (!first || jsonLines) {
      if (auto fields = RolloutFieldsOf(line, jsonLines);
          fields && fields->sha256 == sha256 &&
          (fields->outcome == kRolloutStoppedOutcome ||
           fields->outcome == kRolloutRestartedOutcome))
        existing.rollout = std::move(fields);
    }
    first = false;
    at = end + 1;
  }
  return existing;
}

// A row about the rollout of the record's firmware, now.
ReportRow RolloutRow(const char* outcome, const std::string& why) {
  ReportRow row;
  row.outcome = outcome;
  row.failedAt = why;
  row.end = std::chrono::system_clock::now();
  return row;
}

}  // namespace

std::string UtcText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[96];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(((ms % 1000) + 1000) % 1000));
  return text;
}

CReportFile::CReportFile(std::string firmware, std::string sha256, std::string signedBy)
    : firmware_(std::move(firmware)), sha256_(std::move(sha256)), signedBy_(std::move(signedBy)) {}

CReportFile::~CReportFile() {
  if (fd_ >= 0) CloseRecord(fd_);
}

bool CReportFile::Open(const std::string& path, std::string& error,
                       const ReportOpenOptions& options) {
  path_ = path;
  jsonLines_ = EndsWithJsonl(path);
  // A device or a pipe keeps no record: /dev/null or /dev/zero would throw every row away,
  // /dev/full refuse them all, and a FIFO hand them to whoever reads it, once.
  if (!IsRegularOrAbsent(path)) {
    error = "--report: " + path + " is no regular file: the record must be a file that keeps it";
    return false;
  }
  const int fd = OpenRecord(path, !options.checkOnly);
  if (fd < 0) {
    int cause = errno;
    // A dry run makes no file: a new record only needs a folder it could be made in.
    if (options.checkOnly && cause == ENOENT) {
      cause = CreateError(path);
      if (cause == 0) return true;
    }
    error = "--report: cannot open " + path + ": " + std::strerror(cause);
    return false;
  }
  const auto refuse = [&](std::string why) {
    CloseRecord(fd);
    error = "--report: " + std::move(why);
    return false;
  };
  if (!IsRegular(fd)) return refuse(path + " is no regular file: the record must be a file");
  // Two runs on one record would upgrade a unit twice and each write a header into a new file:
  // the record is this run's until it ends.
  if (!LockRecord(fd, false)) {
    if (!options.wait)
      return refuse(path + " is in use by another velmar-upgrade run (--report-wait waits for " +
                    "it to end)");
    std::cerr << "velmar-upgrade: --report: waiting for the other run that holds " << path
              << " to end\n";
    if (!LockRecord(fd, true)) return refuse("cannot lock " + path + ": " + std::strerror(errno));
  }
  std::string readError;
  const std::optional<Existing> existing = ReadExisting(fd, jsonLines_, sha256_, readError);
  if (!readError.empty()) return refuse("cannot read " + path + ": " + readError);
  // Rows of another shape under this one's header would spoil the record for whatever reads it.
  unsignedColumns_ = existing && !jsonLines_ && existing->firstLine == kHeaderUnsigned;
  if (existing && !jsonLines_ && existing->firstLine != kHeader && !unsignedColumns_)
    return refuse(path + " holds no velmar-upgrade report: its first line is not " +
                  std::string(kHeader));
  if (existing && jsonLines_ && existing->firstLine.rfind('{', 0) != 0)
    return refuse(path + " holds no JSON lines: its first line is no JSON object");
  const bool stopped =
      existing && existing->rollout && existing->rollout->outcome == kRolloutStoppedOutcome;
  if (stopped && options.upgrades && !options.restartRollout) {
    const RolloutFields& row = *existing->rollout;
    return refuse("the rollout of this firmware (SHA-256 " + sha256_ + ") was stopped at " +
                  row.endUtc + " (" +
                  (row.failedAt == "canary" ? "its canary failed" : "--max-failures reached") +
                  "): nothing is upgraded with it until --restart-rollout says to go on");
  }
  if (options.checkOnly) {
    CloseRecord(fd);
    return true;
  }
  fd_ = fd;
  std::string head;
  // A line an earlier writer left without its end is ended before this run's rows.
  if (existing && !existing->endsLine) head = "\n";
  if (!existing && !jsonLines_) head = std::string(kHeader) + "\n";
  if (stopped && options.upgrades) head += Line(RolloutRow(kRolloutRestartedOutcome, {}));
  std::string writeError;
  if (!head.empty() && !WriteWhole(head, writeError)) {
    fd_ = -1;
    return refuse("cannot write " + path + ": " + writeError);
  }
  return true;
}

bool CReportFile::WriteWhole(const std::string& text, std::string& error) {
  // What the file held before this text: a write cut short (a full disk) is taken back, so the
  // record never ends in half a row that the next row would be glued onto.
  const FileSize before = SizeOf(fd_);
  size_t written = 0;
  while (written < text.size()) {
    const long long n = WriteSome(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : ENOSPC);
      if (written > 0 && before >= 0) Truncate(fd_, before);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string CReportFile::Line(const ReportRow& row) const {
  // A rollout's row names no device.
  const bool device = !row.address.empty();
  if (jsonLines_) {
    using Json = nlohmann::ordered_json;
    const auto text = [](const std::string& t) { return t.empty() ? Json() : Json(t); };
    const auto time = [](const auto& t) { return t ? Json(UtcText(*t)) : Json(); };
    const Json line = {
        {"address", text(row.address)},
        {"port", device ? Json(row.port) : Json()},
        {"outcome", row.outcome},
        {"failed_at", text(row.failedAt)},
        {"bootloader_version", text(row.bootloaderVersion)},
        {"firmware", firmware_},
        {"sha256", sha256_},
        {"start_utc", time(row.start)},
        {"end_utc", time(row.end)},
        {"seconds", row.seconds ? Json(std::round(*row.seconds * 1000) / 1000) : Json()},
        {"resends", row.resends ? Json(*row.resends) : Json()},
        {"jumps_back", row.jumpsBack ? Json(*row.jumpsBack) : Json()},
        {"signed_by", text(signedBy_)},
    };
    // A file name that is no UTF-8 is written with replacement characters, not refused.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  std::string line = Cell(row.address) + "," + (device ? std::to_string(row.port) : "") + "," +
                     Cell(row.outcome) + "," + Cell(row.failedAt) + "," +
                     Cell(row.bootloaderVersion) + "," + Cell(firmware_) + "," + Cell(sha256_) +
                     ",";
  line += (row.start ? UtcText(*row.start) : "") + "," + (row.end ? UtcText(*row.end) : "") + ",";
  line += (row.seconds ? Seconds(*row.seconds) : "") + ",";
  line += (row.resends ? std::to_string(*row.resends) : "") + ",";
  line += row.jumpsBack ? std::to_string(*row.jumpsBack) : "";
  if (!unsignedColumns_) line += "," + signedBy_;
  return line + "\n";
}

void CReportFile::Write(const ReportRow& row) {
  const std::string line = Line(row);
  std::scoped_lock guard(lock_);
  if (fd_ < 0) return;
  // One write of the whole line, not buffered: a run stopped after this loses no row, and a
  // reader never sees half of one.
  std::string error;
  if (WriteWhole(line, error)) return;
  if (error_.empty()) {
    error_ = "cannot write " + path_ + ": " + error;
    std::cerr << "velmar-upgrade: --report: " << error_ << "\n";
  }
}

void CReportFile::WriteRolloutStopped(const std::string& why) {
  Write(RolloutRow(kRolloutStoppedOutcome, why));
}

std::string CReportFile::Error() const {
  std::scoped_lock guard(lock_);
  return error_;
}

}  // namespace velmar
