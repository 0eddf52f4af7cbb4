#include "image/record_table.h"
#include "image/release_rows.h"

namespace velmar {

RecordTable ReleaseTable() {
  return {kReleaseRows, kReleaseRowCount};
}

}  // namespace velmar
