#pragma once
// Checks the lines of a firmware release's Intel HEX file one at a time, so that a bad release
// fails the build instead of reaching a device. Keeps the address bases between lines, since
// whether a data record lies in the image window depends on the records before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/intel_hex.h"

namespace velmar {

class CHexLineChecker {
 public:
  // One line without its line end. Returns why the line is unfit for the record table, or
  // nothing if it is fine.
  std::optional<std::string> Check(std::string_view line);
  bool SawData() const { return sawData_; }
  // A data record of at least one byte below the configuration limit: what the device's CRC
  // of the image range checks. A file without one cannot be a release.
  bool SawImageData() const { return sawImageData_; }
  bool SawEndOfFile() const { return sawEnd_; }

 private:
  CHexAddressBase base_;
  bool sawData_ = false;
  bool sawImageData_ = false;
  bool sawEnd_ = false;
  // One bit per byte of the image window that a data record has written, and the byte it
  // wrote; made at the first data record in the window.
  std::vector<uint8_t> written_;
  std::vector<uint8_t> values_;
};

}  // namespace velmar
