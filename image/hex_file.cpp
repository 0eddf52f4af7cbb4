#include "image/hex_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "image/hex_line_checker.h"

namespace velmar {

bool CHexFile::Read(const std::string& path, HexError& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = {0, "cannot open file"};
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    error = {0, "cannot read file"};
    return false;
  }
  return Parse(text, error);
}

bool CHexFile::Parse(std::string_view text, HexError& error) {
  lines_.clear();
  rows_.reset();
  if (text.empty()) {
    error = {0, "empty file"};
    return false;
  }
  CHexLineChecker checker;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    const uint32_t number = static_cast<uint32_t>(lines_.size()) + 1;
    if (auto reason = checker.Check(line)) {
      error = {number, std::move(*reason)};
      lines_.clear();
      return false;
    }
    lines_.emplace_back(line);
  }
  if (!checker.SawData()) {
    error = {0, "no data record"};
    lines_.clear();
    return false;
  }
  rows_ = std::make_unique<RecordRow[]>(lines_.size());  // value-initialised: NUL padding
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::copy(lines_[i].begin(), lines_[i].end(), rows_[i]);
  }
  return true;
}

RecordTable CHexFile::Table() const {
  return {rows_.get(), static_cast<uint32_t>(lines_.size())};
}

}  // namespace velmar
