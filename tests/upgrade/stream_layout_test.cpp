// The stream's layout of a release: which frames write where the image range's CRC cannot see.
#include "upgrade/stream_layout.h"

#include <gtest/gtest.h>

#include "tests/support/release_lines.h"
#include "tests/support/test_support.h"

namespace velmar {
namespace {

using test::Lines;
using test::ReleaseLines;
using test::ReleaseWithALastFrameOfConfigurationOnly;

// Only the frames that carry configuration words write where the range's CRC cannot see; in
// the release that is its last frame alone, with or without image rows beside them.
TEST(StreamLayout, KnowsTheFramesThatWriteOutsideTheRange) {
  for (Lines (*release)() : {ReleaseLines, ReleaseWithALastFrameOfConfigurationOnly}) {
    const Lines lines = release();
    const test::TestRows rows(lines);
    const CStreamLayout layout(rows.Table());
    const uint32_t last = layout.Frames() - 1;
    EXPECT_EQ(layout.NextOutside(0), last);
    EXPECT_TRUE(layout.WritesOutside(last));
    EXPECT_EQ(layout.NextOutside(last + 1), layout.Frames());
  }
  // The configuration-only frame leaves the range where the frame before it did.
  const test::TestRows rows(ReleaseWithALastFrameOfConfigurationOnly());
  const CStreamLayout layout(rows.Table());
  EXPECT_EQ(layout.PrefixEnd(layout.Frames()), layout.PrefixEnd(layout.Frames() - 1));
}

}  // namespace
}  // namespace velmar
