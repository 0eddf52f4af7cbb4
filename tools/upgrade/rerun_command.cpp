#include "tools/upgrade/rerun_command.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>

#include "upgrade/end_texts.h"
#include "workflow/device_address.h"

namespace velmar {
namespace {

// Options whose value is the next argument unless given as --option=value.
constexpr std::array<std::string_view, 7> kDroppedWithValue = {
    "--address", "--addresses", "--port", "--scan", "--jobs", "--canary", "--max-failures"};
constexpr std::array<std::string_view, 5> kDroppedFlags = {"--upgrade", "--skip-current", "--probe",
                                                           "--verify", "--resume"};

// A word any shell takes as it stands. A backslash is an ordinary character in PowerShell.
bool Plain(std::string_view word) {
#ifdef _WIN32
  constexpr std::string_view kPlain = "_./:=@%+,-\\";
#else
  constexpr std::string_view kPlain = "_./:=@%+,-";
#endif
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kPlain.find(c) != std::string_view::npos;
  });
}

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

std::string ShellWord(std::string_view word) {
#ifdef _WIN32
  // PowerShell's literal quotes; a backslash is an ordinary character there.
  if (Plain(word) && word.front() != '@') return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
#else
  if (Plain(word)) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
#endif
}

std::string ProgramWord(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  char path[MAX_PATH];
  char folder[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const DWORD here = GetCurrentDirectoryA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return "velmar-upgrade.exe";
  const std::string exe(path, length);
  const size_t slash = exe.find_last_of("\\/");
  const std::string name = exe.substr(slash + 1);
  if (here > 0 && here < MAX_PATH && slash != std::string::npos &&
      CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, exe.c_str(), static_cast<int>(slash),
                     folder, static_cast<int>(here)) == CSTR_EQUAL) {
    return ".\\" + name;
  }
  const std::string word = ShellWord(exe);
  return word.front() == '\'' ? "& " + word : word;
#else
  // A name found on the PATH is typed again as it was; a path too, from the same folder.
  const std::string_view typed = argv0 != nullptr && *argv0 != '\0' ? argv0 : "velmar-upgrade";
  return ShellWord(typed);
#endif
}

std::vector<std::string> KeptArguments(int argc, const char* const* argv) {
  std::vector<std::string> kept;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const std::string_view name = word.substr(0, word.find('='));
    if (OneOf(name, kDroppedWithValue)) {
      if (name.size() == word.size()) ++i;  // its value is the next argument
      continue;
    }
    if (OneOf(word, kDroppedFlags)) continue;
    kept.emplace_back(word);
  }
  return kept;
}

std::string RerunCommand(const std::string& program, const std::vector<DeviceTarget>& targets,
                         const std::vector<std::string>& kept, RerunAdds adds) {
  std::string command = program;
  for (const DeviceTarget& t : targets)
    command += " --address " + DottedAddress(t.address) + ":" + std::to_string(t.port);
  for (const std::string& word : kept) command += " " + ShellWord(word);
  const auto keeps = [&kept](std::string_view name) {
    return std::any_of(kept.begin(), kept.end(), [name](std::string_view word) {
      return word == name || (word.size() > name.size() && word.substr(0, name.size()) == name &&
                              word[name.size()] == '=');
    });
  };
  if (adds.resume && !keeps("--plain")) command += " --resume";
  // --restart-rollout goes with --report alone; without a record nothing stays stopped.
  if (adds.restartRollout && keeps("--report") && !keeps("--restart-rollout"))
    command += " --restart-rollout";
  return command;
}

// A command to type, indented, and broken between its words with the shell's continuation
// mark when it is too long for one line: it still runs when pasted as it stands.
std::string CommandLines(const std::string& command, size_t width) {
#ifdef _WIN32
  const std::string mark = " `";
#else
  const std::string mark = " \\";
#endif
  const std::string indent = "    ";
  std::string out = indent;
  size_t length = indent.size();
  size_t start = 0;
  while (start < command.size()) {
    // Quoted words hold no break: the command's own words end at a space outside quotes.
    size_t end = start;
    bool quoted = false;
    while (end < command.size() && (quoted || command[end] != ' ')) {
      if (command[end] == '\'') quoted = !quoted;
      ++end;
    }
    const std::string word = command.substr(start, end - start);
    start = end + 1;
    if (length > indent.size() && length + 1 + word.size() + mark.size() > width) {
      out += mark + "\n" + indent + "  ";
      length = indent.size() + 2;
    } else if (length > indent.size()) {
      out += ' ';
      ++length;
    }
    out += word;
    length += word.size();
  }
  return out + "\n";
}

std::string CommandLogLines(const std::string& command, size_t width) {
  std::string lines = CommandLines(command, width);
  lines.pop_back();
  std::string joined;
  for (char c : lines) joined += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return joined;
}

}  // namespace velmar
