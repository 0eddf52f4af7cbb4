// One image-range computation of the release and nothing else, so that callgrind's
// instruction count of this program is the cost of ComputeImageRange plus start-up.
#include <cstdio>

#include "image/image_reader.h"
#include "image/record_table.h"

int main() {
  const velmar::ImageRange range = velmar::ImageRangeOf(velmar::ReleaseTable());
  std::printf("start 0x%08X length %u crc 0x%04X\n", range.start, range.length, range.crc);
  return range.length > 0 ? 0 : 1;
}
