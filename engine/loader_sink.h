#pragma once
// Where the engine's worker reports. Implementations queue and return at once: the
// worker never waits for a notification to be handled.
#include <cstdint>
#include <vector>

namespace velmar {

class ILoaderSink {
 public:
  virtual ~ILoaderSink() = default;
  // A reply arrived: its command byte and a copy of the body behind it (payload, CRC low,
  // CRC high). The copy is the receiver's; a sink that cannot deliver simply drops it.
  virtual void PostReply(uint8_t code, std::vector<uint8_t> replyCopy) = 0;
  // The tries of a command (1 to 4) ran out.
  virtual void PostNoReply(uint8_t code) = 0;
  // A stream with checkpoints paused before frame `nextFrame`; only the command line asks for
  // them.
  virtual void PostStreamPaused(uint32_t /*nextFrame*/) {}
};

}  // namespace velmar
