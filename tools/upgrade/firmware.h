#pragma once
// The firmware a run programs, checks or tells, chosen once: the --hex file (read whole,
// its signature checked) or the embedded release, its SHA-256 held against --sha256, and its
// figures for --info and the JSON documents.
#include <optional>
#include <string>

#include "image/hex_file.h"
#include "image/image_reader.h"
#include "image/record_table.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/options.h"

namespace velmar {

class CFirmware {
 public:
  CFirmware() = default;
  CFirmware(const CFirmware&) = delete;
  CFirmware& operator=(const CFirmware&) = delete;

  // Reads and checks what `choice` names. The refusal's reason when it cannot be programmed
  // (no such file, a bad line, a signature that does not hold, another SHA-256 than pinned);
  // nothing when it is ready.
  std::optional<std::string> Load(const FirmwareChoice& choice);

  // Its rows; the --hex file's point into this object, which outlives the run.
  const RecordTable& Table() const { return table_; }
  const std::string& Sha256() const { return sha256_; }
  const std::string& Path() const { return choice_.hexPath; }
  const std::string& SignedBy() const { return signedBy_; }
  // How a report names it: the version of the embedded release, or the --hex file's path.
  std::string Name() const;
  // Its figures; the image range as `range` laid it out when given.
  ImageFigures Figures(const std::optional<ImageRange>& range = std::nullopt) const;

 private:
  FirmwareChoice choice_;
  CHexFile hexFile_;
  RecordTable table_{};
  std::string sha256_;
  std::string signedBy_;
};

}  // namespace velmar
