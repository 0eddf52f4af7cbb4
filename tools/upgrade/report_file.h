#pragma once
// --report FILE: the record a site keeps of what went where, one row per device as it ends.
// CSV with a header, or JSON lines when the name ends in ".jsonl". Rows are appended to what
// the file already holds, each written whole or not at all, so the file stays well-formed
// however the run ends. One run at a time holds the file: a second run refuses it, or waits.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmar {

// One device's row. Empty texts and missing values are empty CSV cells and JSON nulls.
struct ReportRow {
  std::string address;  // empty in a row about the rollout rather than a device
  uint16_t port = 0;
  std::string outcome;
  std::string failedAt;           // empty when verified, current or not started
  std::string bootloaderVersion;  // empty when the device never answered
  // Nothing for a device that was never started.
  std::optional<std::chrono::system_clock::time_point> start, end;
  std::optional<double> seconds;
  std::optional<uint64_t> resends, jumpsBack;
};

// The outcome of the row a device gets before anything on it is erased or written: a record
// cut at any moment after it never calls the device's earlier firmware current.
inline constexpr char kUpgradingOutcome[] = "upgrading";
// Rows about a firmware's rollout, with no address: a canary or --max-failures stopped it (its
// `failed_at` says which), and an operator started it again.
inline constexpr char kRolloutStoppedOutcome[] = "rollout-stopped";
inline constexpr char kRolloutRestartedOutcome[] = "rollout-restarted";

// "2026-12-16T17:15:11.123Z": ISO 8601 in UTC, to the millisecond.
std::string UtcText(std::chrono::system_clock::time_point time);

struct ReportOpenOptions {
  bool wait = false;            // another run holds the file: wait for it instead of refusing
  bool upgrades = false;        // the run erases: a stopped rollout of its firmware refuses it
  bool restartRollout = false;  // ... unless the operator starts that rollout again
  // A dry run: every check of the opening, and nothing made or written; the file is let go
  // once checked, so the dry run holds no record another run waits for.
  bool checkOnly = false;
};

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

  // Opens `path` for appending and holds it for this run, writing the header when the file is
  // new or empty. False, with `error` saying why, when it cannot be opened, is no regular file,
  // holds another kind of record, is held by another run, or (for a run that upgrades) records
  // this firmware's rollout as stopped. With `checkOnly`, the same verdict for a file that is
  // neither made nor written, and left closed.
  bool Open(const std::string& path, std::string& error, const ReportOpenOptions& options = {});
  // One row, whole or not at all; from any thread. The first failed write is told on stderr.
  void Write(const ReportRow& row);
  // The row saying the rollout of this firmware stopped (`why`: "canary", "max-failures").
  void WriteRolloutStopped(const std::string& why);
  // The row as it lands in the file, its line end included.
  std::string Line(const ReportRow& row) const;
  // Why a row could not be written, from the first that could not; empty when none failed.
  std::string Error() const;

 private:
  bool WriteWhole(const std::string& text, std::string& error);

  std::string path_;
  std::string firmware_;
  std::string sha256_;
  std::string signedBy_;
  bool jsonLines_ = false;
  bool unsignedColumns_ = false;  // the file's header is kHeaderUnsigned
  int fd_ = -1;
  mutable std::mutex lock_;
  std::string error_;
};

}  // namespace velmar
