#pragma once
// A stand-in for the device's bootloader on UDP: decodes command frames, keeps a flash model,
// answers like the device, and injects seeded faults. Tests run it in-process on an ephemeral
// port; the velmar-sim program wraps it for people and scripts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "link/socket_platform.h"
#include "tools/sim/fault_injector.h"
#include "tools/sim/flash_model.h"
#include "tools/sim/program_payload.h"
#include "tools/sim/reply_queue.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_stats.h"

namespace velmar::sim {

class CBootloaderSim {
 public:
  explicit CBootloaderSim(SimOptions options);
  ~CBootloaderSim();  // stops the serving thread
  CBootloaderSim(const CBootloaderSim&) = delete;
  CBootloaderSim& operator=(const CBootloaderSim&) = delete;

  bool Start();  // bind and start serving; false if the address is bad or the bind fails
  void Stop();   // idempotent; writes the dump once more if one was asked for

  // The same steps for a server that serves many devices from one thread (CSimFleet): Open
  // binds, then that thread calls ReceiveOne when Socket() is readable and SendDue when
  // NextDue() has come; Close ends it as Stop does.
  bool Open();
  void Close();
  SocketHandle Socket() const { return socket_; }
  void ReceiveOne();
  void SendDue();
  std::optional<SimClock::time_point> NextDue() const { return replies_.NextDue(); }

  uint16_t Port() const { return port_; }
  uint16_t ReplyPort() const { return replyPort_; }  // differs from Port() with otherPort

  SimStats Stats() const;
  // Writes into the flash as a frame would, without a frame: what an earlier upgrade left.
  void WriteFlash(uint32_t address, std::span<const uint8_t> data);
  std::vector<uint8_t> ProgramFlash() const;  // byte 0 = mapped 0x9D000000
  std::vector<uint8_t> ConfigFlash() const;   // byte 0 = mapped 0x9FC00000
  std::string DumpText() const;               // the Intel HEX that --dump writes
  bool AppStarted() const;
  bool WaitForAppStarted(std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void HandleDatagram(std::span<const uint8_t> bytes, const sockaddr_in& from);
  // The handlers run with lock_ held and return the event line's detail text.
  void HandleFrame(std::span<const uint8_t> body, const sockaddr_in& from);
  // `workMs` is what the frame keeps the device busy for.
  // `oversized`: the frame is past the protocol's limits (measured as it arrived).
  std::string HandleProgram(std::span<const uint8_t> payload, bool oversized, bool& answer,
                            double& workMs);
  std::string HandleReadCrc(std::span<const uint8_t> payload, std::vector<uint8_t>& reply,
                            bool& answer, double& workMs);
  bool WritesIgnoredAddress(std::span<const uint8_t> payload) const;
  // `ready` is when the device has its answer; faults may send it later still.
  std::string QueueReply(uint8_t command, std::span<const uint8_t> payload, const sockaddr_in& to,
                         SimClock::time_point ready, bool twice);
  void WriteDumpLocked();
  void Log(const std::string& line) const;

  const SimOptions options_;
  SocketHandle socket_ = kInvalidSocket;
  SocketHandle otherSocket_ = kInvalidSocket;
  uint16_t port_ = 0;
  uint16_t replyPort_ = 0;
  bool open_ = false;
  std::thread thread_;
  std::atomic<bool> stopRequest_{false};

  // Touched by the serving thread only.
  CFrameDecoder decoder_;
  CFrameEncoder encoder_;
  CProgramPayload payload_;
  CFaultInjector faults_;
  CReplyQueue replies_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> lastProgram_;  // payload of the last program frame taken
  AddressBases lastProgramBases_;     // the bases it started from
  bool haveLastProgram_ = false;
  uint64_t frameNumber_ = 0;
  uint64_t programNumber_ = 0;
  std::optional<SimClock::time_point> lastProgramAt_;  // for the gaps between program frames
  SimClock::time_point busyUntil_{};                   // the end of the work already taken on

  mutable std::mutex lock_;  // guards flash_ and stats_
  mutable std::condition_variable appStarted_;
  CFlashModel flash_;
  SimStats stats_;
};

}  // namespace velmar::sim
