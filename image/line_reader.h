#pragma once
// The one way the programs read a file: line by line in bounded memory, so a mistyped path, a
// device file or an endless pipe is refused with a reason instead of being read for ever.
// Lines end in LF, CR LF or a lone CR; the last line may lack its end. A UTF-8 byte-order mark
// at the start (Notepad writes one) is no part of the first line.
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

class CSha256;

struct LineLimits {
  size_t maxLineLength = 0;  // characters of a line, its end excluded
  uint64_t maxFileSize = 0;  // bytes of the whole input
};

// An Intel HEX line holds at most 255 data bytes: ':' and (5 + 255) digit pairs.
inline constexpr size_t kMaxHexLineLength = 1 + 2 * (5 + 255);
// A HEX file is read whole. A file filling the whole 5 MiB image window with 16-byte records
// (the longest a table row takes) is 327,680 lines of 45 bytes, 14.1 MiB; nothing larger can
// be a release.
inline constexpr LineLimits kHexFileLimits{kMaxHexLineLength, uint64_t{16} << 20};
// "255.255.255.255:65535" is 21 characters; the rest of a line is room for blanks and a
// comment. 4 MiB lists every host of a /16, each with a comment of its own.
inline constexpr LineLimits kAddressFileLimits{255, uint64_t{4} << 20};

struct FileError {
  uint32_t line = 0;  // 1-based; 0 for faults of the whole file
  std::string reason;
};

// "FILE: reason", or "FILE:LINE: reason" when the fault has a line.
std::string FileMessage(const std::string& path, const FileError& error);

class CLineReader {
 public:
  // Takes a line without its end and its 1-based number; returns why the input is refused, or
  // nothing to read on.
  using LineHandler =
      std::function<std::optional<std::string>(std::string_view line, uint32_t number)>;

  CLineReader(LineLimits limits, LineHandler handler);

  // The whole file at `path`: a regular file or a pipe, nothing else.
  bool ReadFile(const std::string& path);
  bool ReadStream(std::istream& in);

  // The parts of ReadFile, for input that is already in memory.
  bool Feed(std::string_view bytes);
  bool Finish();

  // Every byte read is also hashed into `digest` (which must outlive the reading).
  void HashInto(CSha256* digest) { digest_ = digest; }
  // Every byte read is also appended to `bytes` (which must outlive the reading).
  void KeepInto(std::string* bytes) { kept_ = bytes; }

  const FileError& Error() const { return error_; }
  uint64_t BytesRead() const { return bytesRead_; }
  uint32_t LinesRead() const { return lineNumber_; }

 private:
  bool SplitLines(std::string_view bytes);
  // Passes over the bytes of a byte-order mark at the start; what remains of `bytes`.
  // Drops a byte-order mark from the start of `bytes`; bytes taken for one that was not one go
  // to the line as its own. False when that made the line too long.
  bool SkipByteOrderMark(std::string_view& bytes);
  bool EndLine();
  bool Fail(uint32_t line, std::string reason);

  LineLimits limits_;
  LineHandler handler_;
  CSha256* digest_ = nullptr;
  std::string* kept_ = nullptr;
  std::string line_;
  bool afterCr_ = false;   // the last byte ended a line with CR: an LF now belongs to it
  size_t markSeen_ = 0;    // leading bytes that matched the byte-order mark so far
  bool markDone_ = false;  // the start has been judged: a mark skipped, or none there
  bool failed_ = false;
  uint32_t lineNumber_ = 0;
  uint64_t bytesRead_ = 0;
  FileError error_;
};

}  // namespace velmar
