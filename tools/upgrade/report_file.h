#pragma once
// --report FILE: the record a site keeps of what went where, one row per device as it ends.
// CSV with a header, or JSON lines when the name ends in ".jsonl". Rows are appended to what
// the file already holds, each written whole and flushed, so the file stays well-formed
// however the run ends.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmar {

// One device's row. Empty texts and missing values are empty CSV cells and JSON nulls.
struct ReportRow {
  std::string address;
  uint16_t port = 0;
  std::string outcome;
  std::string failedAt;           // empty when verified, current or not started
  std::string bootloaderVersion;  // empty when the device never answered
  // Nothing for a device that was never started.
  std::optional<std::chrono::system_clock::time_point> start, end;
  std::optional<double> seconds;
  std::optional<uint64_t> resends, jumpsBack;
};

// "2026-12-16T17:15:11.123Z": ISO 8601 in UTC, to the millisecond.
std::string UtcText(std::chrono::system_clock::time_point time);

class CReportFile {
 public:
  // The columns, in their order; the CSV's header line.
  static constexpr char kHeader[] =
      "address,port,outcome,failed_at,bootloader_version,firmware,sha256,start_utc,end_utc,"
      "seconds,resends,jumps_back,signed_by";
  // A file begun before signed firmware existed: its rows go on in its own twelve columns, so
  // every reader of it still reads the file whole.
  static constexpr char kHeaderUnsigned[] =
      "address,port,outcome,failed_at,bootloader_version,firmware,sha256,start_utc,end_utc,"
      "seconds,resends,jumps_back";

  // `firmware` is the version ("2.0.1") or the --hex file's path, `sha256` that firmware's,
  // `signedBy` the fingerprint of the key that signed it (empty: unsigned).
  CReportFile(std::string firmware, std::string sha256, std::string signedBy = {});
  ~CReportFile();
  CReportFile(const CReportFile&) = delete;
  CReportFile& operator=(const CReportFile&) = delete;

  // Opens `path` for appending, writing the header when the file is new or empty. False, with
  // `error` saying why, when it cannot be opened or holds another kind of record.
  bool Open(const std::string& path, std::string& error);
  // One row, whole and flushed; from any thread. The first failed write is told on stderr.
  void Write(const ReportRow& row);
  // The row as it lands in the file, its line end included.
  std::string Line(const ReportRow& row) const;

 private:
  std::string path_;
  std::string firmware_;
  std::string sha256_;
  std::string signedBy_;
  bool jsonLines_ = false;
  bool unsignedColumns_ = false;  // the file's header is kHeaderUnsigned
  std::FILE* file_ = nullptr;
  std::mutex lock_;
  bool failed_ = false;
};

}  // namespace velmar
