#include "image/line_reader.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image/sha256.h"

namespace velmar {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Small enough for the stack, large enough that a 16 MiB file is a thousand reads.
constexpr size_t kChunkSize = 16 * 1024;

// The system's words for an error, as a clause: "no such file or directory".
std::string SystemReason(int number) {
  std::string text = std::strerror(number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SizeText(uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// What a file that is neither regular nor a pipe is, in a person's words.
template <typename Info>
std::string KindOf(const Info& info) {
#ifdef S_ISCHR
  if (S_ISCHR(info.st_mode)) return "a character device";
#endif
#ifdef S_ISBLK
  if (S_ISBLK(info.st_mode)) return "a block device";
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(info.st_mode)) return "a socket";
#endif
  (void)info;
  return "a special file";
}

#ifdef _WIN32
using FileInfo = struct _stat64;
int InfoOfPath(const char* path, FileInfo& info) {
  return _stat64(path, &info);
}
int InfoOfFile(std::FILE* file, FileInfo& info) {
  return _fstat64(_fileno(file), &info);
}
#else
using FileInfo = struct stat;
int InfoOfPath(const char* path, FileInfo& info) {
  return stat(path, &info);
}
int InfoOfFile(std::FILE* file, FileInfo& info) {
  return fstat(fileno(file), &info);
}
#endif

}  // namespace

std::string FileMessage(const std::string& path, const FileError& error) {
  return path + (error.line > 0 ? ":" + std::to_string(error.line) : "") + ": " + error.reason;
}

CLineReader::CLineReader(LineLimits limits, LineHandler handler)
    : limits_(limits), handler_(std::move(handler)) {}

bool CLineReader::Fail(uint32_t line, std::string reason) {
  failed_ = true;
  error_ = {line, std::move(reason)};
  return false;
}

bool CLineReader::EndLine() {
  ++lineNumber_;
  auto reason = handler_(line_, lineNumber_);
  line_.clear();
  if (reason) return Fail(lineNumber_, std::move(*reason));
  return true;
}

bool CLineReader::Feed(std::string_view bytes) {
  if (failed_) return false;
  // Bytes past the bound are never looked at, so where the refusal comes does not depend on
  // how the input was cut into pieces.
  const uint64_t room = limits_.maxFileSize - bytesRead_;
  const bool tooLarge = bytes.size() > room;
  if (tooLarge) bytes = bytes.substr(0, static_cast<size_t>(room));
  if (digest_ != nullptr) digest_->Update(bytes);
  if (kept_ != nullptr) kept_->append(bytes);
  bytesRead_ += bytes.size();
  if (!SkipByteOrderMark(bytes) || !SplitLines(bytes)) return false;
  if (tooLarge) return Fail(0, "larger than " + SizeText(limits_.maxFileSize));
  return true;
}

bool CLineReader::SkipByteOrderMark(std::string_view& bytes) {
  size_t pos = 0;
  while (!markDone_ && pos < bytes.size()) {
    if (bytes[pos] != kByteOrderMark[markSeen_]) {
      // Not a mark after all: the bytes taken for one are the line's own, and count toward
      // its bound like any other.
      markDone_ = true;
      bytes = bytes.substr(pos);
      return SplitLines(kByteOrderMark.substr(0, markSeen_));
    }
    ++pos;
    markDone_ = ++markSeen_ == kByteOrderMark.size();
  }
  bytes = bytes.substr(pos);
  return true;
}

bool CLineReader::SplitLines(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (afterCr_) {
      afterCr_ = false;
      if (bytes[pos] == '\n') {
        ++pos;
        continue;
      }
    }
    const size_t end = std::min(bytes.find_first_of("\r\n", pos), bytes.size());
    // The line is refused at its first character too many: it is never held whole.
    if (line_.size() + (end - pos) > limits_.maxLineLength)
      return Fail(lineNumber_ + 1, "line too long");
    line_.append(bytes.substr(pos, end - pos));
    if (end == bytes.size()) break;
    afterCr_ = bytes[end] == '\r';
    pos = end + 1;
    if (!EndLine()) return false;
  }
  return true;
}

bool CLineReader::Finish() {
  if (failed_) return false;
  if (!markDone_) {
    markDone_ = true;
    if (!SplitLines(kByteOrderMark.substr(0, markSeen_))) return false;
  }
  if (!line_.empty()) return EndLine();
  return true;
}

bool CLineReader::ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  FileInfo info{};
  if (!file) {
    const int number = errno;
    // Windows will not open a directory at all; say what it is rather than "permission denied".
    if (InfoOfPath(path.c_str(), info) == 0 && S_ISDIR(info.st_mode))
      return Fail(0, SystemReason(EISDIR));
    return Fail(0, "cannot open file: " + SystemReason(number));
  }
  if (InfoOfFile(file.get(), info) != 0) return Fail(0, "cannot open file: " + SystemReason(errno));
  if (S_ISDIR(info.st_mode)) return Fail(0, SystemReason(EISDIR));
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))
    return Fail(0, "not a regular file or a pipe: " + KindOf(info));

  char buffer[kChunkSize];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    if (!Feed({buffer, n})) return false;
  }
  if (std::ferror(file.get())) return Fail(0, "cannot read file: " + SystemReason(errno));
  return Finish();
}

bool CLineReader::ReadStream(std::istream& in) {
  char buffer[kChunkSize];
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0 && !Feed({buffer, static_cast<size_t>(in.gcount())})) return false;
  }
  if (in.bad()) return Fail(0, "cannot read file");
  return Finish();
}

}  // namespace velmar
