// Which devices a run names: an address with or without its port, a file of them, and the
// bounds and duplicates a list is refused for.
#include "upgrade/fleet_targets.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmar {
namespace {

TEST(FleetTargets, ParsesAnAddressWithOrWithoutItsPort) {
  struct Case {
    const char* text;
    std::optional<DeviceTarget> target;
    // A fragment looked for anywhere in the message, and only for a refused text.
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.5", DeviceTarget{0x7F000005, 6234}, ""},
      {"127.0.0.5:40001", DeviceTarget{0x7F000005, 40001}, ""},
      {"10.1.2.3:1", DeviceTarget{0x0A010203, 1}, ""},
      {"10.1.2.3:65535", DeviceTarget{0x0A010203, 65535}, ""},
      {"127.0.0.5:0", {}, "not a port from 1 to 65535: 127.0.0.5:0"},
      {"127.0.0.5:65536", {}, "not a port from 1 to 65535"},
      {"127.0.0.5:", {}, "not a port"},
      {"127.0.0.5:6x", {}, "not a port"},
      {"127.0.0.5:-1", {}, "not a port"},
      {"127.0.0", {}, "not an IPv4 address: 127.0.0"},
      {"velmar:6234", {}, "not an IPv4 address"},
      {"", {}, "not an IPv4 address"},
      {"0.0.0.0", {}, "0.0.0.0 cannot be a Velmar's address"},
      {"224.0.0.1:6234", {}, "224.0.0.1 cannot be a Velmar's address"},
      {"255.255.255.255", {}, "cannot be a Velmar's address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto target = ParseTarget(c.text, 6234, error);
    // Comparing optionals checks both outcomes at once: a refused text has to give no target, a
    // taken one the same address and port.
    EXPECT_EQ(target, c.target);
    if (!c.target) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(FleetTargets, ReadsAFileOfAddressesAndNamesTheLineItRefuses) {
  struct Case {
    const char* text;
    std::vector<DeviceTarget> targets;  // when taken
    const char* error;                  // when refused
  };
  const Case cases[] = {
      {"127.0.0.2\n127.0.0.3:7000\n", {{0x7F000002, 6234}, {0x7F000003, 7000}}, ""},
      {"# bench 4\n\n  127.0.0.2  # left\n\t\n127.0.0.3\r\n",
       {{0x7F000002, 6234}, {0x7F000003, 6234}},
       ""},
      {"127.0.0.2:6000\n127.0.0.2:6001\n", {{0x7F000002, 6000}, {0x7F000002, 6001}}, ""},
      {"", {}, ""},
      {"127.0.0.2\n\n127.0.0.300\n", {}, "list:3: not an IPv4 address: 127.0.0.300"},
      {"127.0.0.2\n127.0.0.2 # again\n",
       {},
       "list:2: 127.0.0.2 is listed twice (line 1 and line 2)"},
      {"127.0.0.2\n127.0.0.2:6234\n", {}, "list:2: 127.0.0.2 is listed twice"},
      {"127.0.0.2 127.0.0.3\n", {}, "list:1: not an IPv4 address"},
      {"1.2.3.4:99999\n", {}, "list:1: not a port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh list for each case, since an address kept from an earlier one would be refused as a
    // duplicate.
    CTargetList list;
    std::istringstream in(c.text);
    std::string error;
    const bool taken = list.AddFile(in, "list", 6234, error);
    EXPECT_EQ(taken, c.error[0] == '\0') << error;
    if (taken) {
      EXPECT_EQ(list.Targets(), c.targets);
    } else {
      // rfind from position 0 matches only at the start, so the message has to begin with the
      // expected text but may go on after it.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

// The list's bounds: a line of 255 characters (an address, blanks and a comment) and a list of
// 4 MiB are read whole; one character more is refused.
TEST(FleetTargets, ReadsALineOrAListOfExactlyTheBoundWholeAndRefusesOneCharacterMore) {
  const std::string address = "127.0.0.2   # ";
  // The address part is 14 characters, so 241 x's bring the line to 255, its newline not counted.
  const std::string longest = address + std::string(255 - address.size(), 'x');
  constexpr size_t kListBound = size_t{4} << 20;
  // 8 + 247 characters make a line of exactly 255, so the filler stays within the line bound and
  // only the list's size is tested.
  const std::string comment = "# bench " + std::string(247, '-') + "\n";
  std::string list = "127.0.0.3\n";
  while (list.size() + comment.size() <= kListBound) list += comment;
  // After 16383 comments of 256 bytes and the 10-byte address line, 246 bytes remain: one # and
  // 245 dots. There is no closing newline, so the last case can pass the bound by adding just
  // that.
  list += "#" + std::string(kListBound - list.size() - 1, '.');
  ASSERT_EQ(list.size(), kListBound);
  const struct {
    std::string text;
    const char* error;  // empty when taken
  } cases[] = {
      {longest + "\n", ""},
      {longest + "x\n", "list:1: line too long"},
      {list, ""},
      {list + "\n", "list: larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    // Traces the size, as the text itself can run to 4 MiB.
    SCOPED_TRACE(c.text.size());
    CTargetList targets;
    std::istringstream in(c.text);
    std::string error;
    EXPECT_EQ(targets.AddFile(in, "list", 6234, error), c.error[0] == '\0') << error;
    if (c.error[0] == '\0') {
      EXPECT_EQ(targets.Targets().size(), 1u);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(FleetTargets, RefusesADeviceGivenTwiceOnTheCommandLineOrAlsoInTheFile) {
  // One list serves the whole test, so each later entry is checked against those already taken.
  CTargetList list;
  std::string error;
  ASSERT_TRUE(list.AddArgument("127.0.0.2", 6234, error));
  EXPECT_FALSE(list.AddArgument("127.0.0.2:6234", 6234, error));
  EXPECT_EQ(error,
            "--address: 127.0.0.2 is listed twice (--address 127.0.0.2 and --address "
            "127.0.0.2:6234)");
  // Another port on the same address is another target, and the refusal before it does not stop
  // the list from taking more.
  EXPECT_TRUE(list.AddArgument("127.0.0.2:6235", 6234, error));
  std::istringstream in("127.0.0.3\n127.0.0.2:6235\n");
  // The clash is with an argument, not another line, so the message names each place in its own
  // form.
  EXPECT_FALSE(list.AddFile(in, "f", 6234, error));
  EXPECT_EQ(error, "f:2: 127.0.0.2:6235 is listed twice (--address 127.0.0.2:6235 and line 2)");
}

}  // namespace
}  // namespace velmar
