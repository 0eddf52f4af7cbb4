#include "tools/upgrade/firmware.h"

#include <cstdlib>

#include "engine/loader_engine.h"
#include "link/link_reporter.h"
#include "tools/upgrade/firmware_signature.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {
namespace {

// Laying out the range says nothing to anyone: no link is opened.
class SilentReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view, std::string_view) override {}
};

}  // namespace

std::optional<std::string> CFirmware::Load(const FirmwareChoice& choice) {
  choice_ = choice;
  table_ = ReleaseTable();
  if (!choice.hexPath.empty()) {
    HexError error;
    if (!hexFile_.Read(choice.hexPath, error)) {
      return choice.hexPath + (error.line > 0 ? ":" + std::to_string(error.line) : "") + ": " +
             error.reason;
    }
    table_ = hexFile_.Table();
    const std::string& bytes = hexFile_.Bytes();
    const auto key =
        KeyInForce(choice.publicKey, std::getenv("VELMAR_PUBLIC_KEY"), SystemKeyFile());
    if (auto refused = CheckHexSignature(
            choice.hexPath, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
            choice.signaturePath, key, signedBy_))
      return refused;
  }
  sha256_ = choice.hexPath.empty() ? std::string(ReleaseSha256()) : hexFile_.Sha256();
  if (!choice.pinnedSha256.empty() && choice.pinnedSha256 != sha256_) {
    const std::string firmware = choice.hexPath.empty()
                                     ? std::string("the embedded release ") + kFirmwareVersion
                                     : choice.hexPath;
    return firmware + ": SHA-256 " + sha256_ + ", not the pinned " + choice.pinnedSha256;
  }
  return std::nullopt;
}

std::string CFirmware::Name() const {
  return choice_.hexPath.empty() ? std::string(kFirmwareVersion) : choice_.hexPath;
}

ImageFigures CFirmware::Figures(const std::optional<ImageRange>& range) const {
  SilentReporter reporter;
  CLoaderEngine engine(table_, reporter);
  if (range) engine.UseImageRange(*range);
  ImageFigures image;
  image.file = choice_.hexPath;
  image.sha256 = sha256_;
  image.signature = signedBy_.empty() ? std::string() : choice_.signaturePath;
  image.signedBy = signedBy_;
  image.records = engine.RecordCount();
  engine.ImageRange(image.start, image.length, image.crc);
  return image;
}

}  // namespace velmar
