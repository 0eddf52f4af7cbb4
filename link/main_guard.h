#pragma once
// Every program's main runs inside this guard: an exception nothing else caught ends the
// program with one line on stderr and EX_SOFTWARE, never with an abort and a core dump.
#include <cstdio>
#include <exception>

namespace velmar {

inline constexpr int kExitSoftware = 70;  // EX_SOFTWARE

template <typename Body>
int GuardMain(const char* program, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: unexpected error: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected error\n", program);
  }
  return kExitSoftware;
}

}  // namespace velmar
