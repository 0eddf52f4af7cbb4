#pragma once
// The command a person types to run an upgrade again: this program as they started it, the
// device's address and port, and the options that chose the firmware and the way it is sent.
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/end_texts.h"
#include "upgrade/fleet_targets.h"

namespace velmar {

// This program as a person starts it again from where they are: the name or path it was run
// by. On Windows PowerShell runs nothing from the current folder without ".\", and a quoted
// path only after "&".
std::string ProgramWord(const char* argv0);

// One word as the shell takes it back unchanged: bare when it is plain, else quoted (POSIX
// single quotes; PowerShell's on Windows).
std::string ShellWord(std::string_view word);

// The arguments of this run that a rerun keeps: all but the devices (--address, --addresses,
// --port, --scan, --upgrade), the fleet's (--jobs, --skip-current, --canary, --max-failures)
// and the mode (--probe, --verify, --resume): the rerun names its devices and asks its mode.
std::vector<std::string> KeptArguments(int argc, const char* const* argv);

// What a rerun asks beyond the arguments it keeps.
struct RerunAdds {
  // --resume, unless the kept options are --plain's (no checkpoints to resume by).
  bool resume = false;
  // --restart-rollout, when the kept options keep a --report: that record says this firmware's
  // rollout stopped (a canary failed, --max-failures was reached) and refuses a rerun without.
  bool restartRollout = false;
};

// "velmar-upgrade --address 127.0.0.1:6234 --hex r.hex --resume": `program` (a ProgramWord)
// for `targets` with `kept`, and what `adds` asks of the options the kept ones allow, each once.
std::string RerunCommand(const std::string& program, const std::vector<DeviceTarget>& targets,
                         const std::vector<std::string>& kept, RerunAdds adds);

// `command` as lines to type, each indented by four spaces, broken between words with the
// shell's continuation mark (a backslash; PowerShell's backtick) where a line of `width`
// cannot hold it: pasted as it stands, it still runs.
std::string CommandLines(const std::string& command, size_t width = kLineWidth);
// The same lines joined by CR LF and without a final break, as a log line holds them.
std::string CommandLogLines(const std::string& command, size_t width = kLineWidth);

}  // namespace velmar
