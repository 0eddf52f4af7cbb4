#pragma once
// The release's rows as lines, and a variant of it whose last frame writes configuration words
// only, for tests of what writes outside the image range.
#include <cstdint>
#include <string>
#include <vector>

namespace velmar::test {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

inline constexpr uint32_t kRowsPerFrame = 11;

Lines ReleaseLines();
// A line's bytes: count, address, type, data and checksum.
Bytes RowBytes(const std::string& line);
// The first row that sets a base at or above the configuration area (mapped 0x9FC00000).
size_t ConfigurationBaseRow(const Lines& lines);
// The release with its image rows before the configuration split into smaller records, so that
// the configuration's base record opens a frame: the last frame then writes only configuration
// words. The device ends up holding the same bytes.
Lines ReleaseWithALastFrameOfConfigurationOnly();

}  // namespace velmar::test
