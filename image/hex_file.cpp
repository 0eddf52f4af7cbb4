/*
 * Loads a HEX file or text in one pass: the reader cuts it into lines, the checker vets each in
 * file order, and accepted lines are kept while the same bytes are hashed and stored. Whole-file
 * rules and the row table come last, so digest and rows exist only after a load that succeeded.
 */
#include "image/hex_file.h"

#include <algorithm>
#include <optional>

#include "image/hex_line_checker.h"
#include "image/sha256.h"

namespace velmar {

template <typename ReadFn>
bool CHexFile::Load(ReadFn read, HexError& error) {
  lines_.clear();
  rows_.reset();
  sha256_.clear();
  bytes_.clear();
  CHexLineChecker checker;
  CLineReader reader(kHexFileLimits,
                     [&](std::string_view line, uint32_t) -> std::optional<std::string> {
                       if (auto reason = checker.Check(line)) return reason;
                       lines_.emplace_back(line);
                       return std::nullopt;
                     });
  CSha256 digest;
  reader.HashInto(&digest);
  reader.KeepInto(&bytes_);
  // The digest and rows were cleared on entry and are set only after the last refusal, so dropping
  // lines and bytes leaves the object empty.
  const auto refuse = [&](HexError fault) {
    error = std::move(fault);
    lines_.clear();
    bytes_.clear();
    return false;
  };
  if (!read(reader)) return refuse(reader.Error());
  if (reader.BytesRead() == 0) return refuse({0, "empty file"});
  if (!checker.SawEndOfFile())
    return refuse({0, "no end-of-file record (the file may be cut short)"});
  if (!checker.SawData()) return refuse({0, "no data record"});
  if (!checker.SawImageData()) {
    return refuse({0, "no data inside the image range: configuration data alone is no release"});
  }
  sha256_ = Sha256Hex(digest.Final());
  // The checker caps a line at one less than a row, so a NUL always follows the text, where row
  // decoding stops.
  rows_ = std::make_unique<RecordRow[]>(lines_.size());  // value-initialised: NUL padding
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::copy(lines_[i].begin(), lines_[i].end(), rows_[i]);
  }
  return true;
}

bool CHexFile::Read(const std::string& path, HexError& error) {
  return Load([&](CLineReader& reader) { return reader.ReadFile(path); }, error);
}

bool CHexFile::Parse(std::string_view text, HexError& error) {
  return Load([&](CLineReader& reader) { return reader.Feed(text) && reader.Finish(); }, error);
}

RecordTable CHexFile::Table() const {
  return {rows_.get(), static_cast<uint32_t>(lines_.size())};
}

}  // namespace velmar
