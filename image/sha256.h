#pragma once
// SHA-256 of a firmware file, so a site can name and pin the release it approved. Written here
// rather than linked: the Windows build is one static file, and the digest is all we need.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

using Sha256Digest = std::array<uint8_t, 32>;

class CSha256 {
 public:
  CSha256();
  // Any number of calls, of any length; the digest depends only on the bytes' concatenation.
  void Update(std::string_view bytes);
  // Ends the message; the object is spent afterwards.
  Sha256Digest Final();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  size_t pendingSize_ = 0;
  uint64_t totalBytes_ = 0;
};

// 64 lower-case hex digits, as sha256sum prints them.
std::string Sha256Hex(const Sha256Digest& digest);
std::string Sha256HexOf(std::string_view bytes);

}  // namespace velmar
