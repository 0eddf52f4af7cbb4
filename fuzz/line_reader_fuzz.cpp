// Feeds the file reader arbitrary bytes in arbitrary pieces (the first two bytes choose the
// piece size and the longest line), and a HEX file parse over the rest. A line handed over is
// never longer than the bound nor holds a line end; the pieces never change the outcome; an
// accepted input is its lines and line ends and nothing else, after a byte-order mark at its
// start, which the reader skips; an accepted HEX file ends in its end-of-file record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "image/hex_file.h"
#include "image/intel_hex.h"
#include "image/line_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Result {
  std::vector<std::string> lines;
  bool ok = false;
  velmar::FileError error;
};

Result Read(std::string_view text, size_t piece, velmar::LineLimits limits) {
  Result result;
  velmar::CLineReader reader(limits, [&](std::string_view line, uint32_t number) {
    Require(line.size() <= limits.maxLineLength);
    Require(line.find_first_of("\r\n") == std::string_view::npos);
    Require(number == result.lines.size() + 1);
    result.lines.emplace_back(line);
    return std::optional<std::string>{};
  });
  bool ok = true;
  for (size_t i = 0; ok && i < text.size(); i += piece) ok = reader.Feed(text.substr(i, piece));
  result.ok = ok && reader.Finish();
  result.error = reader.Error();
  Require(result.ok == (result.error.reason.empty()));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] % 17 + 1;
  const velmar::LineLimits limits{data[1] % 64u, 4096};
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const Result pieces = Read(text, piece, limits);
  const Result whole = Read(text, text.size() + 1, limits);
  Require(pieces.lines == whole.lines && pieces.ok == whole.ok);
  Require(pieces.error.line == whole.error.line && pieces.error.reason == whole.error.reason);
  if (whole.ok) {
    std::string joined;
    for (const auto& line : whole.lines) joined += line;
    // The mark only counts whole and at the very start: a part of one is the line's own.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const std::string_view body =
        text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
    std::string bare;
    for (const char c : body) {
      if (c != '\r' && c != '\n') bare += c;
    }
    Require(joined == bare);
  }

  velmar::CHexFile file;
  velmar::HexError error;
  if (file.Parse(text, error)) {
    const velmar::RecordTable table = file.Table();
    Require(table.rowCount == file.Lines().size() && table.rowCount >= 2);
    const std::string& last = file.Lines().back();
    Require(last.size() >= 9 && velmar::HexDigitValue(last[7]) == 0 &&
            velmar::HexDigitValue(last[8]) == 1);
    Require(file.Sha256().size() == 64);
  }
  return 0;
}
