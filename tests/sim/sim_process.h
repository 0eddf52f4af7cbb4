#pragma once
// Runs the built velmar-sim binary with its stdout on a pipe, for the program tests.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmar::sim::test {

class CSimProcess {
 public:
  explicit CSimProcess(const std::vector<std::string>& args);
  ~CSimProcess();  // kills a process still running
  CSimProcess(const CSimProcess&) = delete;
  CSimProcess& operator=(const CSimProcess&) = delete;

  bool Running() const { return pid_ > 0; }
  // The next line of stdout, without its newline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything left on stdout until it closes.
  std::string ReadRest(std::chrono::milliseconds timeout);
  void Signal(int signal);
  // The exit code, or nullopt if it did not exit normally within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  bool Fill(std::chrono::milliseconds timeout);  // false on timeout or end of output

  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

// Runs the binary to its end and returns its exit code (nullopt if it hangs).
std::optional<int> RunSim(const std::vector<std::string>& args);

}  // namespace velmar::sim::test
