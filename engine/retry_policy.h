#pragma once
// How many times each command is sent and how long the engine waits for its answer before
// sending it again. All of the upgrade's tries and delays are here, named by the step that
// uses them.
#include <cstdint>

namespace velmar {

struct Tries {
  uint16_t count;    // sends in all, the first included
  uint16_t delayMs;  // a resend goes out once this much has passed since the previous send
  // CRC requests only, which change nothing on the device: the first resend after this many ms,
  // each later wait doubled up to delayMs, and the request given up only when its fixed tries
  // would have been, so a lost request or answer costs a fraction of the wait and a slow device
  // still has all of it. 0: fixed tries.
  uint16_t earlyMs = 0;

  // How long the first send waits for its answer.
  uint16_t FirstWaitMs() const { return earlyMs > 0 ? earlyMs : delayMs; }
};

struct RetryPolicy {
  // About 6 s: time for a person to power the device up in its bootloader after Connect.
  Tries versionRequest{30, 200};
  // Erasing the application flash takes the device seconds.
  Tries erase{3, 5000};
  // Each frame of the stream; the next frame goes out as soon as one is answered.
  Tries programFrame{3, 500};
  // The device computes the CRC over the whole image range before it answers.
  Tries crcRequest{3, 5000};
  // A checkpoint's CRC request between frames (the command line's --checkpoint) until the
  // device's CRC time has been measured: the device may take the CRC request's 5 s, and a
  // resend before that only adds a late answer. Three tries, as the final request: one lost
  // request or answer costs a resend, not the checkpoint.
  Tries checkpointCrc{3, 5000};
  // The erase that clears a firmware whose CRC did not match.
  Tries eraseAfterFailure{3, 2000};
  // Staged like the others, but the engine sends it as kStartApplicationSent says.
  Tries startApplication{3, 5000};
};

// The start command goes out exactly once, whatever was staged: the device leaves its
// bootloader for the new application and never answers it.
inline constexpr Tries kStartApplicationSent{1, 10};

inline constexpr RetryPolicy kDefaultRetryPolicy{};

}  // namespace velmar
