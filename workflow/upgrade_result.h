#pragma once
// Where an upgrade stands and how it ended, as the workflow tells its view once per attempt.
#include <cstdint>

namespace velmar {

enum class Step : uint8_t {
  Idle,         // nothing asked of the device: before Connect, connected and waiting, or ended
  Connecting,   // the version request runs
  Erasing,      // the erase before the stream
  Programming,  // the engine streams the image
  Verifying,    // the CRC request, and the erase that follows a mismatch
  Starting,     // the start command is staged; the disconnect follows at once
};

enum class Outcome : uint8_t {
  Verified,            // the device's CRC matched and the start command went out
  NoResponse,          // a command ran out of tries at `step`
  VerificationFailed,  // the device's CRC differs; its flash was erased again
  Interrupted,         // disconnected or stopped at `step`
};

struct UpgradeResult {
  Outcome outcome;
  Step step;  // the step the attempt ended in
};

// "version request", "erase", "programming", "CRC request", "start", "idle".
const char* StepName(Step step);

}  // namespace velmar
