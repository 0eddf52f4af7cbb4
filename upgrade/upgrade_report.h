#pragma once
// What one run of the headless upgrade did and how it ended, as the views, the JSON, the record
// and the checked stream read it.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/loader_engine.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {

enum class RunMode : uint8_t {
  Upgrade,  // erase, program, verify, start
  Probe,    // the version request only
  Verify,   // the version request, then the CRC request: nothing erased, nothing started
};

struct UpgradeReport {
  RunMode mode = RunMode::Upgrade;
  // Verified also stands for a probe the device answered and a verify whose CRC matched;
  // VerificationFailed for a verify whose CRC differed.
  Outcome outcome = Outcome::NoResponse;
  Step failedAt = Step::Connecting;  // the step the run ended in; meaningful unless verified
  // Why no send of the unanswered command got out, when each failed the same named way.
  SendError cause = SendError::None;
  int versionMajor = -1;
  int versionMinor = -1;
  std::optional<uint16_t> deviceCrc;  // the device's CRC of the image range, when it answered
  double phaseSeconds[4] = {};        // Connecting, Erasing, Programming, Verifying and Starting
  double totalSeconds = 0;
  CLoaderEngine::Counters counters;
  uint32_t records = 0;
  // With checkpoints: how many were checked, the jumps back to the last that matched, and the
  // frames that went out again for them.
  uint32_t checkpointEvery = 0;
  uint32_t checkpoints = 0;
  uint32_t jumpsBack = 0;
  uint32_t framesResent = 0;
  // With --resume: where the stream resumed (nothing for a full upgrade), the first address it
  // wrote, and the CRC requests that found it.
  bool resumeAsked = false;
  std::optional<uint32_t> resumeFrame;
  uint32_t resumeAddress = 0;
  uint32_t resumeRequests = 0;
  // Adaptive resends: the timing asked for and the timer's figures at the end of its use
  // (nothing with fixed resends); fellBack when the run went on in the plain flow.
  std::optional<ResendTiming> resendTiming;
  std::optional<CResendTimer::Estimate> resendEstimate;
  bool fellBack = false;
  // What the run earned from this device: span checkpoints and timed resends, or the window's
  // flow (nothing earned, or not asked for); why, in the log's words; and how long the device
  // took for the small range it was asked first (-1: no answer, or not asked).
  bool checked = false;
  std::string flowReason;
  double probeMs = -1;
  uint32_t probeRequests = 0;    // the small range's CRC requests sent
  uint32_t configRequests = 0;   // CRC requests of the configuration words
  uint32_t framesInFlight = 1;   // the most program frames unanswered at once
  bool erased = false;           // an erase was sent
  bool streamCompleted = false;  // every frame was sent and answered
  double longestCrcMs = -1;      // the longest any CRC answer took, the final's included
};

}  // namespace velmar
