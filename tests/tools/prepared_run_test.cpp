// The step after parsing: the firmware, the address file and --report read and checked, each
// refusal in its words, and a dry run that checks the record without making or writing it.
#include "tools/upgrade/prepared_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/record_table.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;

class PreparedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velmar-prepared-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Parses `args` (which must parse) and prepares the run: the refusal, or "" when ready.
  std::string Prepared(std::vector<std::string> args, PreparedRun& run) {
    std::vector<const char*> argv = {"velmar-upgrade"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const ParseResult parsed = ParseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(parsed.options) << parsed.error;
    if (!parsed.options) return "not parsed";
    return Prepare(*parsed.options, run).value_or("");
  }

  fs::path dir_;
};

TEST_F(PreparedRunTest, RefusesWhatTheFilesDoNotHoldInTheirWords) {
  const std::string list = File("list.txt", "127.0.0.2\n# bench\n127.0.0.300\n");
  const std::string empty = File("empty.txt", "# nothing\n\n");
  const std::string foreign = File("other.csv", "name,value\nx,1\n");
  const std::string pinned(64, '0');
  const struct {
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {{"--hex", Path("missing.hex")},
       Path("missing.hex") + ": cannot open file: no such file or directory"},
      {{"--sha256", pinned},
       "the embedded release 2.0.1: SHA-256 " + std::string(ReleaseSha256()) + ", not the pinned " +
           pinned},
      {{"--addresses", list}, list + ":3: not an IPv4 address: 127.0.0.300"},
      {{"--addresses", empty}, "--addresses: no address in " + empty},
      {{"--addresses", Path("missing.txt")},
       Path("missing.txt") + ": cannot open file: no such file or directory"},
      {{"--address", "127.0.0.2", "--report", foreign},
       "--report: " + foreign + " holds no velmar-upgrade report: its first line is not " +
           CReportFile::kHeader},
      {{"--address", "127.0.0.2", "--dry-run", "--report", foreign},
       "--report: " + foreign + " holds no velmar-upgrade report: its first line is not " +
           CReportFile::kHeader},
      {{"--address", "127.0.0.2", "--dry-run", "--report", Path("no-dir/r.csv")},
       "--report: cannot open " + Path("no-dir/r.csv") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PreparedRun run;
    EXPECT_EQ(Prepared(c.args, run), c.refusal);
  }
}

TEST_F(PreparedRunTest, ReadsTheListTheFirmwareAndOpensTheRecord) {
  const std::string list = File("list.txt", "127.0.0.3\n127.0.0.4:7000\n");
  const std::string report = Path("site.csv");
  PreparedRun run;
  ASSERT_EQ(Prepared({"--address", "127.0.0.2", "--addresses", list, "--port", "6300", "--sha256",
                      std::string(ReleaseSha256()), "--report", report},
                     run),
            "");
  EXPECT_EQ(run.targets, (std::vector<DeviceTarget>{
                             {0x7F000002, 6300}, {0x7F000003, 6300}, {0x7F000004, 7000}}));
  EXPECT_EQ(run.firmware.Sha256(), ReleaseSha256());
  EXPECT_EQ(run.firmware.Name(), "2.0.1");
  EXPECT_EQ(run.firmware.Table().rowCount, ReleaseTable().rowCount);
  ASSERT_TRUE(run.report);
  std::ifstream in(report);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, CReportFile::kHeader);
}

TEST_F(PreparedRunTest, ADryRunChecksTheRecordAndLeavesItAsItWas) {
  const std::string fresh = Path("fresh.csv");
  const std::string kept = File("kept.csv", std::string(CReportFile::kHeader) + "\n");
  for (const std::string& report : {fresh, kept}) {
    PreparedRun run;
    EXPECT_EQ(Prepared({"--address", "127.0.0.2", "--dry-run", "--report", report}, run), "");
    EXPECT_FALSE(run.report);  // nothing to write rows to
  }
  EXPECT_FALSE(fs::exists(fresh));
  std::ifstream in(kept);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(CReportFile::kHeader) + "\n");
}

// What the record's opening refuses, a dry run refuses in the same words, and it leaves the
// file as it found it (or absent) whatever it holds.
TEST_F(PreparedRunTest, ADryRunRefusesTheRecordAsTheRunWouldAndChangesNothing) {
  const std::string header = std::string(CReportFile::kHeader) + "\n";
  const std::string stop = ",,rollout-stopped,canary,,2.0.1," + std::string(ReleaseSha256()) +
                           ",,2026-12-16T17:00:03.000Z,,,,\n";
  File("plain-file", "x");
  fs::create_directories(dir_ / "folder.csv");
  const std::string held = File("held.csv", header);
  CReportFile holder("2.0.1", std::string(ReleaseSha256()));
  std::string holdError;
  ASSERT_TRUE(holder.Open(held, holdError)) << holdError;
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> extra;
    const char* refusal;  // part of the run's refusal
  } cases[] = {
      {"a missing folder", Path("no-dir/r.csv"), {}, ": No such file or directory"},
#ifdef _WIN32
      {"a file for a folder", Path("plain-file/r.csv"), {}, ": No such file or directory"},
#else
      {"a file for a folder", Path("plain-file/r.csv"), {}, ": Not a directory"},
#endif
      {"a folder for the file", Path("folder.csv"), {}, " is no regular file"},
      {"another header", File("other.csv", "name,value\nx,1\n"), {}, " holds no velmar-upgrade"},
      {"no JSON lines", File("other.jsonl", header), {}, " holds no JSON lines"},
      {"held by another run", held, {}, " is in use by another velmar-upgrade run"},
      {"a stopped rollout", File("stopped.csv", header + stop), {}, "was stopped at 2026-12-16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::exists(c.path);
    const std::string before = existed && fs::is_regular_file(c.path) ? Contents(c.path) : "";
    std::vector<std::string> args = {"--address", "127.0.0.2", "--report", c.path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PreparedRun run, dry;
    const std::string refused = Prepared(args, run);
    args.push_back("--dry-run");
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    EXPECT_EQ(Prepared(args, dry), refused);
    EXPECT_EQ(fs::exists(c.path), existed);
    if (existed && fs::is_regular_file(c.path)) {
      EXPECT_EQ(Contents(c.path), before);
    }
  }

  // What the run would open and write to, the dry run takes and leaves untouched: a real run
  // would write a header into the empty file, end the cut line, and mark the restart.
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no such file
    std::vector<std::string> extra;
  } taken[] = {
      {"a new record", std::nullopt, {}},
      {"an empty file", "", {}},
      {"a cut last line", header + "127.0.0.9,6234,verif", {}},
      {"a stopped rollout restarted", header + stop, {"--restart-rollout"}},
  };
  int n = 0;
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("taken-" + std::to_string(n++) + ".csv");
    if (c.text) File(fs::path(path).filename().string(), *c.text);
    std::vector<std::string> args = {"--address", "127.0.0.2", "--dry-run", "--report", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PreparedRun run;
    EXPECT_EQ(Prepared(args, run), "");
    EXPECT_FALSE(run.report);
    EXPECT_EQ(fs::exists(path), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(Contents(path), *c.text);
    }
    // Checked, then let go: the next run takes the record without waiting.
    CReportFile next("2.0.1", std::string(ReleaseSha256()));
    std::string error;
    EXPECT_TRUE(next.Open(path, error, {.restartRollout = true})) << error;
  }
}

// What --report refuses, --log refuses in the same words: a file that keeps nothing, a folder
// that does not exist, a folder for a file; a dry run as a real run.
TEST_F(PreparedRunTest, RefusesALogFileInTheWordsItRefusesARecord) {
  fs::create_directories(dir_ / "folder");
  std::vector<std::string> unfit = {Path("no-dir/run.log"), Path("folder")};
#ifndef _WIN32
  unfit.push_back("/dev/null");
#endif
  for (const std::string& path : unfit) {
    for (const bool dryRun : {false, true}) {
      SCOPED_TRACE(path + (dryRun ? " (dry run)" : ""));
      std::vector<std::string> args = {"--address", "127.0.0.2"};
      if (dryRun) args.push_back("--dry-run");
      PreparedRun asRecord, asLog;
      std::vector<std::string> record = args, log = args;
      record.insert(record.end(), {"--report", path});
      log.insert(log.end(), {"--log", path});
      std::string said = Prepared(record, asRecord);
      ASSERT_EQ(said.rfind("--report: ", 0), 0u) << said;
      said.replace(0, 8, "--log");
      if (const size_t at = said.find("the record must"); at != std::string::npos)
        said.replace(at, 10, "the log");
      EXPECT_EQ(Prepared(log, asLog), said);
      EXPECT_FALSE(asLog.log);
    }
  }
}

TEST_F(PreparedRunTest, OpensTheLogOnlyForARunThatIsNotRefusedNorDry) {
  const std::string log = Path("bench.log");
  const std::string foreign = File("other.csv", "name,value\nx,1\n");
  PreparedRun dry, refused, both, ready;
  EXPECT_EQ(Prepared({"--address", "127.0.0.2", "--dry-run", "--log", log}, dry), "");
  EXPECT_FALSE(dry.log);
  // The record is refused after the log was checked: no log file is left behind either.
  EXPECT_NE(Prepared({"--address", "127.0.0.2", "--log", log, "--report", foreign}, refused), "");
  EXPECT_FALSE(fs::exists(log));
  // One file cannot be both the record and the log.
  EXPECT_EQ(Prepared({"--address", "127.0.0.2", "--log", foreign, "--report", foreign}, both),
            "--log: " + foreign +
                " is the --report file too: the record holds one row per Velmar; give the log a "
                "file of its own");
  ASSERT_EQ(Prepared({"--address", "127.0.0.2", "--log", log}, ready), "");
  ASSERT_TRUE(ready.log);
  EXPECT_TRUE(fs::exists(log));
}

}  // namespace
}  // namespace velmar
