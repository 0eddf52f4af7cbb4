#pragma once
// Checks the lines of a firmware release's Intel HEX file one at a time, so that a bad release
// fails the build instead of reaching a device. Keeps the address bases between lines, since
// whether a data record lies in the image window depends on the records before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image/intel_hex.h"

namespace velmar {

class CHexLineChecker {
 public:
  // One line without its line end. Returns why the line is unfit for the record table, or
  // nothing if it is fine.
  std::optional<std::string> Check(std::string_view line);
  bool SawData() const { return sawData_; }

 private:
  CHexAddressBase base_;
  bool sawData_ = false;
};

}  // namespace velmar
