#pragma once
// The device's flash as the bootloader sees it: 5 MiB of program flash and a configuration
// area, addressed physically. Writes behave like real flash: bits only go from 1 to 0.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmar::sim {

inline constexpr uint32_t kProgramFlashBase = 0x1D000000;  // physical; mapped 0x9D000000
inline constexpr uint32_t kProgramFlashSize = 0x500000;
inline constexpr uint32_t kConfigFlashBase = 0x1FC00000;
inline constexpr uint32_t kConfigFlashSize = 0x10000;
inline constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;  // mapped (kseg) address -> physical
inline constexpr uint32_t kMaxCrcLength = 0x4000000;   // 64 MiB, far beyond both areas

class CFlashModel {
 public:
  CFlashModel();

  void EraseProgram();  // program flash back to 0xFF; the configuration area stays

  // ANDs data into the flash from a mapped or physical address on, byte by byte at consecutive
  // addresses. Returns the number of bytes that fell outside both areas and were dropped.
  uint32_t Write(uint32_t address, std::span<const uint8_t> data);

  // 0xFF for anything outside both areas.
  uint8_t Read(uint32_t address) const;

  // ComputeCrc16 over length bytes from a mapped or physical address, as Read sees them.
  // Ranges longer than kMaxCrcLength are refused rather than gathered.
  std::optional<uint16_t> Crc(uint32_t start, uint32_t length) const;

  const std::vector<uint8_t>& Program() const;
  const std::vector<uint8_t>& Config() const { return config_; }
  // Which bytes were written since their last erase, to dump only programmed data.
  const std::vector<bool>& ProgramWritten() const;
  const std::vector<bool>& ConfigWritten() const { return configWritten_; }

 private:
  // Where a physical address lives: the area's bytes and written marks plus the offset.
  struct Slot {
    std::vector<uint8_t>* bytes;
    std::vector<bool>* written;
    uint32_t offset;
  };
  bool Locate(uint32_t physical, Slot& slot);

  // Empty until the first write, so the idle devices of a large fleet hold no flash.
  std::vector<uint8_t> program_;
  std::vector<uint8_t> config_;
  std::vector<bool> programWritten_;
  std::vector<bool> configWritten_;
};

}  // namespace velmar::sim
