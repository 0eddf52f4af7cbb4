/*
 * Lays out the exit-code table as the block --help prints.
 */
#include "upgrade/exit_codes.h"

namespace velmar {

std::string ExitCodesHelp() {
  std::string text = "Exit codes:\n";
  for (const ExitCodeLine& line : kExitCodeTable) {
    std::string code = std::to_string(line.code);
    // Two spaces plus five columns match the seven-space continuation indent.
    code.resize(5, ' ');
    text += "  " + code;
    for (const char* c = line.meaning; *c != '\0'; ++c)
      text += *c == '\n' ? "\n       " : std::string(1, *c);
    text += "\n";
  }
  return text;
}

}  // namespace velmar
