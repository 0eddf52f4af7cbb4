/*
 * Settles which firmware a run uses, a --hex file or the embedded release, and answers for its
 * rows, hash and signer afterwards. Load stores the choice, parses the file, checks its signature
 * and then the pinned hash, and stops at the first refusal. The other methods only read what it
 * stored, so they count once Load has returned nothing.
 */
#include "tools/upgrade/firmware.h"

#include <cstdlib>

#include "image/image_reader.h"
#include "tools/upgrade/firmware_signature.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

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
    // The signature is checked over the bytes hexFile_ already holds, not over a second read of
    // the path, so a file replaced in the meantime cannot pair a valid signature with other rows.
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
  ImageFigures image;
  image.file = choice_.hexPath;
  image.sha256 = sha256_;
  // signedBy_ is filled only by a signature that verified, so the figures name no signature file
  // that was not checked.
  image.signature = signedBy_.empty() ? std::string() : choice_.signaturePath;
  image.signedBy = signedBy_;
  image.records = table_.rowCount;
  // A range laid out already (a fleet's) is not laid out again.
  const ImageRange figures = range ? *range : ImageRangeOf(table_);
  image.start = figures.start;
  image.length = figures.length;
  image.crc = figures.crc;
  return image;
}

}  // namespace velmar
