// The range a --scan asks: its host addresses, or why it is refused.
#include <gtest/gtest.h>

#include <string>

#include "tools/upgrade/scan.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

// Each row goes through ParseScanRange once. An accepted range is compared by its first and last
// address, both printed with DottedAddress, and by its text with the host bits cleared. A refused
// one must give no value and an error that contains the row's phrase. The rows pin the edges: up
// to /30 the network and broadcast addresses are left out, while /31 and /32 keep each address
// they cover.
TEST(ScanRange, ParsesHostAddressesOfACidrOrRefusesIt) {
  struct Case {
    const char* text;
    const char* first;  // nullptr: refused
    const char* last;
    const char* normalized;  // the range's text, or a part of the refusal
  } cases[] = {
      {"127.0.0.0/24", "127.0.0.1", "127.0.0.254", "127.0.0.0/24"},
      {"127.0.0.7/24", "127.0.0.1", "127.0.0.254", "127.0.0.0/24"},  // host bits cleared
      {"127.0.0.0/16", "127.0.0.1", "127.0.255.254", "127.0.0.0/16"},
      {"127.0.0.4/30", "127.0.0.5", "127.0.0.6", "127.0.0.4/30"},
      {"127.0.0.8/31", "127.0.0.8", "127.0.0.9", "127.0.0.8/31"},
      {"127.0.0.9/31", "127.0.0.8", "127.0.0.9", "127.0.0.8/31"},
      {"127.0.0.9/32", "127.0.0.9", "127.0.0.9", "127.0.0.9/32"},
      {"10.1.2.3/20", "10.1.0.1", "10.1.15.254", "10.1.0.0/20"},
      {"127.0.0.0/15", nullptr, nullptr, "wider than a /16"},
      {"127.0.0.0/8", nullptr, nullptr, "wider than a /16"},
      {"0.0.0.0/0", nullptr, nullptr, "wider than a /16"},
      {"127.0.0.0/33", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0.0", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0.0/", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0/24", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0.256/24", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0.0/+24", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0.0/24x", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"127.0.0.0/24/1", nullptr, nullptr, "not a range a.b.c.d/n"},
      {" 127.0.0.0/24", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"localhost/24", nullptr, nullptr, "not a range a.b.c.d/n"},
      {"224.0.0.0/24", nullptr, nullptr, "no device can have"},
      {"0.0.0.0/16", nullptr, nullptr, "no device can have"},
      {"0.1.2.0/24", nullptr, nullptr, "no device can have"},
      {"239.255.255.0/24", nullptr, nullptr, "no device can have"},
      {"240.0.0.0/16", nullptr, nullptr, "no device can have"},
      {"223.255.255.0/24", "223.255.255.1", "223.255.255.254", "223.255.255.0/24"},
      {"255.255.255.255/32", nullptr, nullptr, "no device can have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto range = ParseScanRange(c.text, error);
    if (c.first == nullptr) {
      EXPECT_FALSE(range.has_value());
      EXPECT_NE(error.find(c.normalized), std::string::npos) << error;
      continue;
    }
    // The lines below dereference the range, so a row refused by mistake ends the test here.
    ASSERT_TRUE(range.has_value()) << error;
    EXPECT_EQ(DottedAddress(range->first), c.first);
    EXPECT_EQ(DottedAddress(range->last), c.last);
    EXPECT_EQ(range->text, c.normalized);
  }
}

}  // namespace
}  // namespace velmar
