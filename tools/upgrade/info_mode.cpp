// --info: the firmware's figures, with no device.
#include <cstdio>
#include <iostream>

#include "engine/loader_engine.h"
#include "tools/upgrade/json_report.h"
#include "tools/upgrade/modes.h"
#include "upgrade/exit_codes.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

// Works from the prepared firmware alone: Figures() is called without the laid-out range that
// RunFleet hands it, and both output forms end in kExitDone.
int RunInfo(const ModeContext& context) {
  const ImageFigures image = context.prepared.firmware.Figures();
  if (context.options.json) {
    std::cout << ImageJson(image).dump() << "\n";
    return kExitDone;
  }
  // An empty file name selects the version and date constants of this program; a named file prints
  // only its name, since those constants don't describe it.
  if (image.file.empty()) {
    std::printf("firmware: %s\nrelease date: %s\n", kFirmwareVersion, kReleaseDate);
  } else {
    std::printf("firmware file: %s\n", image.file.c_str());
  }
  std::printf("sha256: %s\n", image.sha256.c_str());
  if (image.signedBy.empty()) {
    std::printf("signed: no\n");
  } else {
    std::printf("signed: yes (%s)\nsigned by: %s\n", image.signature.c_str(),
                image.signedBy.c_str());
  }
  // Adding kRecordsPerFrame - 1 before dividing rounds up, so a partly filled last frame counts:
  // at 4 records a frame, 9 records would give 12 / 4 = 3.
  std::printf(
      "records: %u\nframes: %u\n", image.records,
      (image.records + CLoaderEngine::kRecordsPerFrame - 1) / CLoaderEngine::kRecordsPerFrame);
  std::printf("image start: 0x%08X\nimage length: %u\nimage crc: 0x%04X\n", image.start,
              image.length, image.crc);
  return kExitDone;
}

}  // namespace velmar
