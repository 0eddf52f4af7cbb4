#pragma once
// The release's record table, generated into the build tree by hex2table.
#include <cstdint>

#include "image/record_table.h"

namespace velmar {

extern const char kReleaseRows[][kRowSize];
extern const uint32_t kReleaseRowCount;

}  // namespace velmar
