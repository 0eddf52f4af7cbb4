// The reader every file goes through: lines and their numbers whatever the line ends and however
// the bytes arrive, and a refusal in bounded memory for whatever is not a file of lines.
#include "image/line_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <process.h>
// Windows spells this call with an underscore, so the alias lets the fixture below build its
// directory name the same way on both platforms.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/sha256.h"

namespace velmar {
namespace {

// 8 characters to a line, its end not counted, and 64 bytes to a file: small enough for the cases
// below to reach either bound with short literals.
constexpr LineLimits kSmall{8, 64};

// What one reading gave: the lines handed over before it ended, and `error`, which the tests read
// only when `ok` is false.
struct Outcome {
  std::vector<std::string> lines;
  bool ok = false;
  FileError error;
};

// Reads `text` in pieces of `chunk` bytes (0: in one piece).
Outcome ReadText(const std::string& text, size_t chunk, LineLimits limits = kSmall) {
  Outcome out;
  // An empty optional tells the reader to go on; a string in it would refuse the line.
  CLineReader reader(limits, [&](std::string_view line, uint32_t number) {
    // Checked before the line is stored, so the first line must carry number 1 and blank lines
    // must be counted too.
    EXPECT_EQ(number, out.lines.size() + 1);
    out.lines.emplace_back(line);
    return std::optional<std::string>{};
  });
  bool ok = true;
  // A step of 0 would never move `i` on. With size + 1 a single Feed takes the whole text, and an
  // empty text goes straight to Finish.
  if (chunk == 0) chunk = text.size() + 1;
  // The pieces cut line ends apart: in steps of 2, "a\r\nb" arrives as "a\r" and "\nb" and must
  // still give two lines. Each piece is a temporary, so the reader has to keep an unfinished line
  // itself.
  for (size_t i = 0; ok && i < text.size(); i += chunk) ok = reader.Feed(text.substr(i, chunk));
  // Finish hands over a last line that has no end, such as "abc", and can still refuse it. After a
  // refused Feed it is not called.
  out.ok = ok && reader.Finish();
  out.error = reader.Error();
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> lines;  // read before the end or the refusal
  // Counted from 1; 0 when the refusal concerns the whole file and not one line.
  uint32_t errorLine;              // with `reason`
  const char* reason;              // nullptr: read whole
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failing case then prints its name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class LineReaderText : public ::testing::TestWithParam<Case> {};

TEST_P(LineReaderText, GivesTheSameLinesOrRefusalHoweverTheBytesArrive) {
  const Case& c = GetParam();
  // Pieces of 1 and 2 bytes split the three-byte mark at the start, while 3 hands it over whole.
  for (const size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Outcome out = ReadText(c.text, chunk);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.ok, c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(out.error.line, c.errorLine);
      EXPECT_EQ(out.error.reason, c.reason);
    }
  }
}

using namespace std::string_literals;

// The `s` suffix keeps the NUL bytes, which a plain literal would end at. Literals are split after
// \xBF and \xBB because a following a or b would be read as another hex digit. The 60 NULs stay
// under the file bound, so only the line bound can refuse them; 65 newlines give 64 empty lines
// before the 65th byte is refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LineReaderText,
    ::testing::Values(
        Case{"Empty", "", {}, 0, nullptr}, Case{"NoNewlineAtAll", "abc", {"abc"}, 0, nullptr},
        Case{"EveryLineEnd", "a\r\nb\nc\rd", {"a", "b", "c", "d"}, 0, nullptr},
        Case{"CrOnly", "a\rb\r", {"a", "b"}, 0, nullptr},
        Case{"CrCrLfIsAnEmptyLineBetween", "a\r\r\nb", {"a", "", "b"}, 0, nullptr},
        Case{"LfCrIsTwoLineEnds", "a\n\rb", {"a", "", "b"}, 0, nullptr},
        Case{"BlankLinesCount", "\n\nx\n", {"", "", "x"}, 0, nullptr},
        Case{"NulBytesStayInTheLine", "a\0b\n\0\n"s, {"a\0b"s, "\0"s}, 0, nullptr},
        Case{"LongestLineWithItsEnd", "12345678\r\n", {"12345678"}, 0, nullptr},
        Case{"OneCharacterTooMany", "ok\n123456789\nnever", {"ok"}, 2, "line too long"},
        Case{"ByteOrderMarkAtTheStartIsNoPartOfTheLine",
             "\xEF\xBB\xBF"
             "a\r\nb",
             {"a", "b"},
             0,
             nullptr},
        Case{"ByteOrderMarkAlone", "\xEF\xBB\xBF", {}, 0, nullptr},
        Case{"ByteOrderMarkLaterStays",
             "a\n\xEF\xBB\xBF"
             "b",
             {"a",
              "\xEF\xBB\xBF"
              "b"},
             0,
             nullptr},
        Case{"HalfAMarkStaysInTheLine",
             "\xEF\xBB"
             "a\n",
             {"\xEF\xBB"
              "a"},
             0,
             nullptr},
        Case{"HalfAMarkAtTheEnd", "\xEF\xBB", {"\xEF\xBB"}, 0, nullptr},
        Case{"TooLongWithoutAnEnd", "123456789", {}, 1, "line too long"},
        Case{"HugeLine", std::string(60, '\0'), {}, 1, "line too long"},
        Case{"LargerThanTheFileBound", std::string(65, '\n'), std::vector<std::string>(64), 0,
             "larger than 64 bytes"},
        // 64 bytes, the last line of 8 characters without its end.
        Case{"AsLargeAsTheFileBoundEndingInTheLongestLine",
             "12345678\n12345678\n12345678\n12345678\n12345678\n12345678\n1\n12345678",
             {"12345678", "12345678", "12345678", "12345678", "12345678", "12345678", "1",
              "12345678"},
             0,
             nullptr}),
    [](const auto& param) { return std::string(param.param.name); });

// Bytes taken for a byte-order mark that was not one are the line's own, and so count toward
// its bound, also when the file ends with them.
TEST(LineReader, HalfAMarkAtTheEndCountsTowardTheLinesBound) {
  CLineReader reader({1, 64},
                     [](std::string_view, uint32_t) { return std::optional<std::string>{}; });
  // Two bytes could still become a mark, so Feed has to accept them; only Finish knows that no
  // third byte comes, and then 2 characters exceed the bound of 1.
  EXPECT_TRUE(reader.Feed("\xEF\xBB"));
  EXPECT_FALSE(reader.Finish());
  EXPECT_EQ(reader.Error().line, 1u);
  EXPECT_EQ(reader.Error().reason, "line too long");
}

TEST(LineReader, HandlersRefusalNamesItsLineAndStopsTheReading) {
  std::vector<std::string> seen;
  // The return type is written out because the two returns, a literal and nullopt, have no common
  // type to deduce.
  CLineReader reader(kSmall, [&](std::string_view line, uint32_t) -> std::optional<std::string> {
    seen.emplace_back(line);
    if (line == "bad") return "not good";
    return std::nullopt;
  });
  // "later" lies in the same piece as "bad", yet must not reach the handler.
  EXPECT_FALSE(reader.Feed("good\nbad\nlater\n"));
  // A refusal is final: Finish fails as well and leaves the first error in place.
  EXPECT_FALSE(reader.Finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"good", "bad"}));
  EXPECT_EQ(reader.Error().line, 2u);
  EXPECT_EQ(reader.Error().reason, "not good");
  EXPECT_EQ(FileMessage("list.txt", reader.Error()), "list.txt:2: not good");
  EXPECT_EQ(FileMessage("list.txt", {0, "is a directory"}), "list.txt: is a directory");
}

class LineReaderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side out of each other's
    // files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("line_reader_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Read(const std::string& path, LineLimits limits = kHexFileLimits,
               CSha256* digest = nullptr) {
    Outcome out;
    CLineReader reader(limits, [&](std::string_view line, uint32_t) {
      out.lines.emplace_back(line);
      return std::optional<std::string>{};
    });
    // Set before the reading starts, so that the digest takes in the first byte too; null when a
    // test wants no digest.
    reader.HashInto(digest);
    out.ok = reader.ReadFile(path);
    out.error = reader.Error();
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(LineReaderFile, ReadsARegularFileAndHashesEveryByte) {
  const std::string text = ":00000001FF\r\nsecond";
  const std::string path = (dir_ / "a.hex").string();
  // The temporary stream closes at the end of the statement, so the file is complete before Read
  // opens it. Binary mode keeps CR LF as written.
  std::ofstream(path, std::ios::binary) << text;
  CSha256 digest;
  const Outcome out = Read(path, kHexFileLimits, &digest);
  ASSERT_TRUE(out.ok) << out.error.reason;
  EXPECT_EQ(out.lines, (std::vector<std::string>{":00000001FF", "second"}));
  // The digest covers the CR LF that the lines above no longer show.
  EXPECT_EQ(Sha256Hex(digest.Final()), Sha256HexOf(text));
}

#ifndef _WIN32
TEST_F(LineReaderFile, RefusesWhatIsNotAFileOfLinesWithTheSystemsReason) {
  // /dev/null would otherwise pass as an empty file, which the reader accepts.
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_.string(), "is a directory"},
      {(dir_ / "missing.hex").string(), "cannot open file: no such file or directory"},
      {"/dev/zero", "not a regular file or a pipe: a character device"},
      {"/dev/null", "not a regular file or a pipe: a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome out = Read(c.path);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.line, 0u);
    EXPECT_EQ(out.error.reason, c.reason);
    EXPECT_TRUE(out.lines.empty());
  }
}

// A writer that never stops: the reader ends at the first line too long, after a few KiB.
TEST_F(LineReaderFile, RefusesAnEndlessPipeAtItsFirstLineTooLong) {
  const std::string fifo = (dir_ / "endless").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // By default the signal would end the whole test process; ignored, it leaves fwrite to return a
  // short count, which ends the writer's loop.
  std::signal(SIGPIPE, SIG_IGN);
  // Opening a pipe blocks until its other end is opened too, so writer and reader need a thread
  // each.
  std::thread writer([&] {
    std::FILE* out = std::fopen(fifo.c_str(), "wb");
    if (out == nullptr) return;
    const std::string block(4096, '0');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    std::fclose(out);
  });
  const Outcome out = Read(fifo);
  // The reader has closed its end, so the writer's next write fails and the thread ends.
  writer.join();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error.line, 1u);
  EXPECT_EQ(out.error.reason, "line too long");
}
#endif

TEST_F(LineReaderFile, ReadsAStreamAsItReadsAFile) {
  std::istringstream in("a\r\nb");
  Outcome out;
  CLineReader reader(kSmall, [&](std::string_view line, uint32_t) {
    out.lines.emplace_back(line);
    return std::optional<std::string>{};
  });
  EXPECT_TRUE(reader.ReadStream(in));
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "b"}));
  // Every line is empty and passes the line bound, so only the 64-byte bound can stop this stream.
  std::istringstream endless(std::string(100, '\n'));
  CLineReader bounded(kSmall,
                      [](std::string_view, uint32_t) { return std::optional<std::string>{}; });
  EXPECT_FALSE(bounded.ReadStream(endless));
  EXPECT_EQ(bounded.Error().reason, "larger than 64 bytes");
}

}  // namespace
}  // namespace velmar
