#pragma once
// A firmware release's Intel HEX file, split into lines, checked, and laid out as a record
// table. Used by the build step, by velmar-upgrade --hex and by tests that walk small HEX files.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/line_reader.h"
#include "image/record_table.h"

namespace velmar {

using HexError = FileError;

class CHexFile {
 public:
  // Refuses, besides a bad line, any file that cannot be a whole release: one without its
  // end-of-file record or with records after it, one without data in the image range.
  bool Read(const std::string& path, HexError& error);
  // Lines end in CR LF, LF or CR; the last line may lack its end.
  bool Parse(std::string_view text, HexError& error);

  // Each line as the file wrote it, less its line end.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Valid while this object lives.
  RecordTable Table() const;
  // The SHA-256 of the file's bytes as read, in 64 lower-case hex digits.
  const std::string& Sha256() const { return sha256_; }
  // The file's bytes as read, once: what Sha256 is of and what the table was parsed from, so a
  // signature checked against them is a signature of what is programmed.
  const std::string& Bytes() const { return bytes_; }

 private:
  // Runs `read` (which feeds `reader`) and checks the whole file once it has been read.
  template <typename ReadFn>
  bool Load(ReadFn read, HexError& error);

  std::vector<std::string> lines_;
  std::unique_ptr<RecordRow[]> rows_;
  std::string sha256_;
  std::string bytes_;
};

}  // namespace velmar
