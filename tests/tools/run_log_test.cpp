// --log's file: each line of a text stamped with its UTC time and its device, appended whole.
#include "tools/upgrade/run_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/upgrade/log_view.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;

std::time_t FromUtc(std::tm& utc) {
#ifdef _WIN32
  return _mkgmtime(&utc);
#else
  return timegm(&utc);
#endif
}

constexpr char kUtc[] = "2027-01-02T21:50:00.123Z";

TEST(RunLog, StampsEachLineOfATextWithItsTimeAndDevice) {
  const struct {
    const char* device;
    const char* text;
    const char* stamped;
  } cases[] = {
      {"127.0.0.1:6234", "Connected to Velmar",
       "2027-01-02T21:50:00.123Z 127.0.0.1:6234: Connected to Velmar\n"},
      // The window's lines keep their indent; a version line's own CR LF adds no line of blanks.
      {"127.0.0.1:6234", "  Firmware Erased",
       "2027-01-02T21:50:00.123Z 127.0.0.1:6234:   Firmware Erased\n"},
      {"127.0.0.1:6234", "Velmar Bootloader Version: 1.4\r\n ",
       "2027-01-02T21:50:00.123Z 127.0.0.1:6234: Velmar Bootloader Version: 1.4\n"},
      // A message of several lines, about the run: each line stamped, no device.
      {"", "velmar-upgrade: 2 Velmars in 3.0 s: 2 verified\n",
       "2027-01-02T21:50:00.123Z velmar-upgrade: 2 Velmars in 3.0 s: 2 verified\n"},
      {"", "a\r\n    b\nc",
       "2027-01-02T21:50:00.123Z a\n2027-01-02T21:50:00.123Z     b\n"
       "2027-01-02T21:50:00.123Z c\n"},
      {"127.0.0.1:6234", "\r\n", ""},
  };
  CRunLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(log.Stamped(kUtc, c.device, c.text), c.stamped);
  }
}

TEST(RunLog, AppendsWholeLinesFromSeveralThreadsAtTheTimeOfEach) {
  const fs::path path = fs::temp_directory_path() / "velmar-run-log-test.log";
  fs::remove(path);
  std::ofstream(path) << "an earlier run's line\n";
  const auto before = std::chrono::system_clock::now();
  {
    CRunLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path.string(), error)) << error;
    std::vector<std::thread> devices;
    for (int d = 0; d < 4; ++d) {
      devices.emplace_back([&log, d] {
        for (int i = 0; i < 200; ++i)
          log.Line("127.0.0." + std::to_string(d + 1) + ":6234", "line " + std::to_string(i));
      });
    }
    for (std::thread& t : devices) t.join();
  }
  const auto after = std::chrono::system_clock::now();
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "an earlier run's line");
  const std::regex shape(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) 127\.0\.0\.([1-4]):6234: line (\d+))");
  int next[4] = {};
  int lines = 0;
  // The stamps are UTC, between the run's start and end (a second either side for the
  // seconds cut off and a clock that steps).
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    std::tm utc{};
    std::istringstream(m[1].str()) >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    const auto stamped = std::chrono::system_clock::from_time_t(FromUtc(utc));
    EXPECT_GE(stamped, before - std::chrono::seconds(1)) << line;
    EXPECT_LE(stamped, after + std::chrono::seconds(1)) << line;
    // Each device's lines in its order, none cut or glued to another.
    const int device = std::stoi(m[2].str()) - 1;
    EXPECT_EQ(std::stoi(m[3].str()), next[device]++) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 800);
  in.close();  // Windows removes no file that is open
  fs::remove(path);
}

TEST(RunLog, ProgressIsLoggedOnceEachTenthTheStreamPasses) {
  CTenths tenths;
  std::vector<std::string> lines;
  for (uint32_t position = 0; position <= 2400; position += 60)
    if (std::string line = tenths.Line(Step::Programming, position, 2400); !line.empty())
      lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.front(), "progress: 0/2400 records (0%)");
  EXPECT_EQ(lines[5], "progress: 1200/2400 records (50%)");
  EXPECT_EQ(lines.back(), "progress: 2400/2400 records (100%)");
  // Nothing while no stream runs.
  EXPECT_EQ(tenths.Line(Step::Connecting, 3, 30), "");
}

}  // namespace
}  // namespace velmar
