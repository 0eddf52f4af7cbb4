#pragma once
// The Intel HEX rules the record reader and the line checks share: hex digits, and the
// address bases that records of types 02 and 04 set for the data records after them.
#include <cstdint>

namespace velmar {

// 0..15, or -1 for a character that is not a hex digit.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class CHexAddressBase {
 public:
  // The full address of a data record's 16-bit offset.
  uint32_t Of(uint32_t offset) const { return offset + segment_ + linear_; }

  // Takes a decoded record (length, address, type, data...) other than a data record: 02 sets
  // the segment base and 04 the linear base from the first two data bytes, each clearing the
  // other; every other type clears both.
  void Apply(const uint8_t* record) {
    const uint32_t value = (uint32_t{record[4]} << 8) | record[5];
    segment_ = record[3] == 0x02 ? value * 16 : 0;
    linear_ = record[3] == 0x04 ? value << 16 : 0;
  }

 private:
  uint32_t segment_ = 0;
  uint32_t linear_ = 0;
};

}  // namespace velmar
