/*
 * Hands out views of the generated rows and digest, copying nothing.
 */
#include "image/record_table.h"
#include "image/release_rows.h"

namespace velmar {

RecordTable ReleaseTable() {
  return {kReleaseRows, kReleaseRowCount};
}

std::string_view ReleaseSha256() {
  return kReleaseSha256;
}

}  // namespace velmar
