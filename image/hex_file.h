#pragma once
// A firmware release's Intel HEX file, split into lines, checked, and laid out as a record
// table. Used by the build step and by tests that walk small HEX files.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/record_table.h"

namespace velmar {

struct HexError {
  uint32_t line = 0;  // 1-based; 0 for faults of the whole file
  std::string reason;
};

class CHexFile {
 public:
  bool Read(const std::string& path, HexError& error);
  // Lines end in CR LF, LF or CR; the last line may lack its end.
  bool Parse(std::string_view text, HexError& error);

  // Each line as the file wrote it, less its line end.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Valid while this object lives.
  RecordTable Table() const;

 private:
  std::vector<std::string> lines_;
  std::unique_ptr<RecordRow[]> rows_;
};

}  // namespace velmar
