/*
 * Checks ComputeCrc16 in three ways: against fixed answers, against itself when the input is cut
 * in two, and against the separate ReferenceCrc16 on random data. Both call forms are used,
 * pointer with length and span.
 */
#include "link/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace velmar {
namespace {

// The span only points at the text, which must outlive it; the string literals passed here do.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ComputeCrc16, GivesTheKnownAnswers) {
  const uint8_t one = 0x01;
  struct Case {
    std::span<const uint8_t> data;
    uint16_t crc;
  };
  const Case cases[] = {
      {Bytes("123456789"), 0x31C3},
      {{}, 0x0000},
      {{&one, 1}, 0x1021},
      {Bytes("abc"), 0x9DD6},
  };
  for (const Case& c : cases) {
    // The empty case passes a null pointer with length 0 and expects the start value 0 back.
    EXPECT_EQ(ComputeCrc16(c.data.data(), static_cast<uint32_t>(c.data.size())), c.crc)
        << "length " << c.data.size();
  }
}

TEST(ComputeCrc16, GoesOnFromTheRegisterOfTheBytesBefore) {
  const auto whole = Bytes("123456789");
  // Cuts 0 and 9 are included, so an empty head or tail must leave the register as it was.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    const uint16_t head = ComputeCrc16(whole.first(cut));
    EXPECT_EQ(ComputeCrc16(whole.subspan(cut), head), 0x31C3) << cut;
  }
}

TEST(ComputeCrc16, MatchesTheBitwiseComputationOnRandomData) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 2000);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(static_cast<size_t>(length(rng)));
    for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
    ASSERT_EQ(ComputeCrc16(data), test::ReferenceCrc16(data))
        << "round " << round << ", length " << data.size();
  }
}

}  // namespace
}  // namespace velmar
