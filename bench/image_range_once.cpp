// One image-range computation of the release and nothing else, so that callgrind's
// instruction count of this program is the cost of ComputeImageRange plus start-up.
#include <cstdio>

#include "image/image_reader.h"
#include "image/record_table.h"

int main() {
  velmar::CImageReader reader(velmar::ReleaseTable());
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  reader.ComputeImageRange(start, length, crc);
  std::printf("start 0x%08X length %u crc 0x%04X\n", start, length, crc);
  return length > 0 ? 0 : 1;
}
