#include "tools/upgrade/report_file.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

namespace velmar {
namespace {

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

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// What the file already holds: its first line and whether its last byte ends a line. Nothing
// when the file does not exist or is empty.
struct Existing {
  std::string firstLine;
  bool endsLine = true;
};
std::optional<Existing> ReadExisting(const std::string& path) {
  // A pipe or a terminal (/dev/stderr, say) holds no rows to read, and reading one would wait.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  Existing existing;
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(file)) != EOF && c != '\n' && existing.firstLine.size() < 4096) {
    any = true;
    existing.firstLine += static_cast<char>(c);
  }
  any = any || c == '\n';
  if (any && std::fseek(file, -1, SEEK_END) == 0) existing.endsLine = std::fgetc(file) == '\n';
  std::fclose(file);
  if (!any) return std::nullopt;
  if (!existing.firstLine.empty() && existing.firstLine.back() == '\r')
    existing.firstLine.pop_back();
  return existing;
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
  if (file_ != nullptr) std::fclose(file_);
}

bool CReportFile::Open(const std::string& path, std::string& error) {
  path_ = path;
  jsonLines_ = EndsWithJsonl(path);
  const std::optional<Existing> existing = ReadExisting(path);
  // Rows of another shape under this one's header would spoil the record for whatever reads it.
  unsignedColumns_ = existing && !jsonLines_ && existing->firstLine == kHeaderUnsigned;
  if (existing && !jsonLines_ && existing->firstLine != kHeader && !unsignedColumns_) {
    error = "--report: " + path + " holds no velmar-upgrade report: its first line is not " +
            std::string(kHeader);
    return false;
  }
  if (existing && jsonLines_ && existing->firstLine.rfind('{', 0) != 0) {
    error = "--report: " + path + " holds no JSON lines: its first line is no JSON object";
    return false;
  }
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) {
    error = "--report: cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Room for any row, so each goes out in one write.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  std::string head;
  // A line an earlier writer left without its end is ended before this run's rows.
  if (existing && !existing->endsLine) head = "\n";
  if (!existing && !jsonLines_) head = std::string(kHeader) + "\n";
  if (!head.empty() &&
      (std::fwrite(head.data(), 1, head.size(), file_) != head.size() || std::fflush(file_) != 0)) {
    error = "--report: cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string CReportFile::Line(const ReportRow& row) const {
  if (jsonLines_) {
    using Json = nlohmann::ordered_json;
    const auto text = [](const std::string& t) { return t.empty() ? Json() : Json(t); };
    const auto time = [](const auto& t) { return t ? Json(UtcText(*t)) : Json(); };
    const Json line = {
        {"address", row.address},
        {"port", row.port},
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
  std::string line = Cell(row.address) + "," + std::to_string(row.port) + "," + Cell(row.outcome) +
                     "," + Cell(row.failedAt) + "," + Cell(row.bootloaderVersion) + "," +
                     Cell(firmware_) + "," + Cell(sha256_) + ",";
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
  if (file_ == nullptr) return;
  // One write of the whole line, then out of the buffer: a run stopped after this loses no
  // row, and a reader never sees half of one.
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0)
    return;
  if (!failed_)
    std::cerr << "velmar-upgrade: --report: cannot write " << path_ << ": " << std::strerror(errno)
              << "\n";
  failed_ = true;
}

}  // namespace velmar
