/*
 * Models two flash areas as byte vectors with a parallel vector of written marks. Addresses are
 * masked to physical ones before lookup, so mapped and physical forms reach the same byte. Program
 * flash is allocated by the first write into it; until then readers get shared erased contents, so
 * code that wants the whole area goes through Program() and ProgramWritten() rather than the
 * members.
 */
#include "tools/sim/flash_model.h"

#include <algorithm>
#include <utility>

#include "link/crc16.h"

namespace velmar::sim {

namespace {

// What an unwritten program flash shows, shared by every model that has not been written.
const std::vector<uint8_t>& ErasedProgram() {
  static const std::vector<uint8_t> erased(kProgramFlashSize, 0xFF);
  return erased;
}
const std::vector<bool>& UnwrittenProgram() {
  static const std::vector<bool> unwritten(kProgramFlashSize, false);
  return unwritten;
}

}  // namespace

CFlashModel::CFlashModel()
    : config_(kConfigFlashSize, 0xFF), configWritten_(kConfigFlashSize, false) {}

const std::vector<uint8_t>& CFlashModel::Program() const {
  return program_.empty() ? ErasedProgram() : program_;
}

const std::vector<bool>& CFlashModel::ProgramWritten() const {
  return program_.empty() ? UnwrittenProgram() : programWritten_;
}

void CFlashModel::EraseProgram() {
  // An empty vector already reads as erased, so erasing an untouched model allocates nothing.
  if (program_.empty()) return;
  std::fill(program_.begin(), program_.end(), uint8_t{0xFF});
  std::fill(programWritten_.begin(), programWritten_.end(), false);
}

bool CFlashModel::Locate(uint32_t physical, Slot& slot) {
  // Unsigned subtraction checks both ends at once: 0x1CFFFFFF is below the base and wraps to
  // 0xFFFFFFFF, which is not under the size.
  if (physical - kProgramFlashBase < kProgramFlashSize) {
    if (program_.empty()) {
      program_.assign(kProgramFlashSize, 0xFF);
      programWritten_.assign(kProgramFlashSize, false);
    }
    slot = {&program_, &programWritten_, physical - kProgramFlashBase};
    return true;
  }
  if (physical - kConfigFlashBase < kConfigFlashSize) {
    slot = {&config_, &configWritten_, physical - kConfigFlashBase};
    return true;
  }
  return false;
}

uint32_t CFlashModel::Write(uint32_t address, std::span<const uint8_t> data) {
  uint32_t dropped = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // Consecutive addresses, also across a 64 KiB boundary; the physical map wraps like the bus.
    const uint32_t physical = (address + static_cast<uint32_t>(i)) & kPhysicalMask;
    // A located byte is ANDed, so 0x0F written over 0xF0 leaves 0x00; only an erase brings bits
    // back to 1.
    Slot slot{};
    if (!Locate(physical, slot)) {
      ++dropped;
      continue;
    }
    (*slot.bytes)[slot.offset] &= data[i];
    (*slot.written)[slot.offset] = true;
  }
  return dropped;
}

uint8_t CFlashModel::Read(uint32_t address) const {
  const uint32_t physical = address & kPhysicalMask;
  if (physical - kProgramFlashBase < kProgramFlashSize)
    return program_.empty() ? 0xFF : program_[physical - kProgramFlashBase];
  if (physical - kConfigFlashBase < kConfigFlashSize) return config_[physical - kConfigFlashBase];
  return 0xFF;
}

std::optional<uint16_t> CFlashModel::Crc(uint32_t start, uint32_t length) const {
  const uint32_t physical = start & kPhysicalMask;
  // A range inside one area is checked in place, without a copy.
  for (const auto& [base, bytes] :
       {std::pair{kProgramFlashBase, &Program()}, std::pair{kConfigFlashBase, &config_}}) {
    const uint32_t offset = physical - base;
    // Comparing with the space left avoids offset + length, which could overflow 32 bits for a
    // huge length.
    if (offset < bytes->size() && length <= bytes->size() - offset) {
      return ComputeCrc16(std::span(*bytes).subspan(offset, length));
    }
  }
  // Ranges that leave an area or start outside both get here; the limit bounds the buffer
  // allocated next.
  if (length > kMaxCrcLength) return std::nullopt;
  std::vector<uint8_t> gathered(length);
  for (uint32_t i = 0; i < length; ++i) gathered[i] = Read(start + i);
  return ComputeCrc16(gathered);
}

}  // namespace velmar::sim
