#pragma once
// The firmware travels inside the program as a table of Intel HEX lines, one 44-byte row
// each: the line's text (":" and hex digit pairs, at most 43 characters), NUL-padded.
#include <cstdint>
#include <string_view>

namespace velmar {

inline constexpr uint32_t kRowSize = 44;
using RecordRow = char[kRowSize];

struct RecordTable {
  const RecordRow* rows = nullptr;
  uint32_t rowCount = 0;
};

// The release table generated at build time from the release's HEX file.
RecordTable ReleaseTable();
// The SHA-256 of the release HEX file the table was made from, in 64 lower-case hex digits.
std::string_view ReleaseSha256();

}  // namespace velmar
