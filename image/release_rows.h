#pragma once
// The release's record table, generated into the build tree by hex2table.
#include <cstdint>

#include "image/record_table.h"

namespace velmar {

extern const char kReleaseRows[][kRowSize];
extern const uint32_t kReleaseRowCount;
extern const char kReleaseSha256[];  // of the release HEX file, 64 lower-case hex digits

}  // namespace velmar
