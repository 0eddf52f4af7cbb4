/*
 * Turns the end of a run into sentences for the command line and wraps text to its line width. A
 * verified run gets its words from VerdictLine, while LeftWith works out the state of the flash
 * from the report's mode, outcome, step and stream flags. FleetDeviceEnd folds that state into one
 * line per device. The no-answer advice is wrapped here; verdict and fleet lines are returned
 * unwrapped. No state is kept between calls.
 */
#include "upgrade/end_texts.h"

#include <algorithm>
#include <cstdio>

#include "workflow/log_texts.h"

namespace velmar {
namespace {

const char* OutcomeWords(Outcome outcome) {
  switch (outcome) {
    case Outcome::Verified:
      return "verified";
    case Outcome::NoResponse:
      return "no response";
    case Outcome::VerificationFailed:
      return "verification failed";
    case Outcome::Interrupted:
      return "interrupted";
  }
  return "";
}

// One decimal, so 3.24 reads "3.2 s"; snprintf cuts an oversized value instead of overrunning the
// buffer.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

std::string WrapWords(std::string_view text, std::string_view indent, size_t width) {
  // The spaces the text starts with are its first line's own indent.
  const size_t lead = std::min(text.find_first_not_of(' '), text.size());
  // For text of spaces alone, npos is clamped to the size: everything is copied here and the loop
  // never runs.
  std::string out(text.substr(0, lead));
  size_t lineLength = lead;
  bool lineHasWord = false;
  for (size_t start = lead; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    // Consecutive spaces yield empty words; skipping them shrinks the gap to one space.
    if (word.empty()) continue;
    // The 1 is the joining space: at width 79, a line of 70 takes a word of 8 (79) but wraps one
    // of 9 (80). Without lineHasWord, an overlong first word would leave a blank line above it.
    if (lineHasWord && lineLength + 1 + word.size() > width) {
      out.append("\n").append(indent);
      lineLength = indent.size();
    } else if (lineHasWord) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    lineHasWord = true;
  }
  return out;
}

std::string WrapLines(std::string_view text, std::string_view indent, size_t width) {
  std::string out;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    // A line that fits stays as it is, its spaces included.
    out += line.size() <= width ? std::string(line) : WrapWords(line, indent, width);
    // Leaving before the break is appended means the result gains no newline the text did not
    // have.
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string CommandLineLogLine(std::string_view line, std::string_view recover) {
  // The whole line must equal the window's text; any other line passes through unchanged.
  if (line != texts::kStaysInBootloader) return std::string(line);
  if (recover.empty()) return "  The Velmar stays in bootloader mode: run velmar-upgrade again.";
  return "  The Velmar stays in bootloader mode; to recover it, run\r\n" + std::string(recover);
}

const char* LeftWith(const UpgradeReport& r) {
  if (r.mode != RunMode::Upgrade) return nullptr;
  // Tested before the step, because this outcome has its own answer whatever failedAt says.
  if (r.outcome == Outcome::VerificationFailed) return "The Velmar's flash was erased again.";
  switch (r.failedAt) {
    case Step::Erasing:
      return "The Velmar's flash may be erased.";
    case Step::Programming:
      return "The Velmar's flash is erased and partly written.";
    case Step::Verifying:
      // Only what the run saw: a search that got no answer erased nothing, and a stream given
      // up did not reach the end.
      if (!r.erased && !r.resumeFrame)
        return "The Velmar's flash is as it was: nothing was erased.";
      // Reached when this run erased or has a resume frame, so an unfinished stream means partial
      // contents.
      if (!r.streamCompleted) return "The Velmar's flash is erased and partly written.";
      return "The Velmar holds the new firmware, not verified.";
    default:
      return nullptr;
  }
}

std::string FleetDeviceEnd(const std::string& label, const UpgradeReport& report, bool current) {
  if (current || report.outcome == Outcome::Verified) return {};
  std::string text =
      label + ": " + OutcomeWords(report.outcome) + " " + StepPhrase(report.failedAt);
  const char* left = LeftWith(report);
  if (left == nullptr) {
    // A probe or a check changes nothing; an upgrade that ended before the erase neither.
    return report.mode == RunMode::Upgrade ? text + ": nothing was changed on the Velmar" : text;
  }
  // "The Velmar's flash is ..." reads on after a colon as "the Velmar's flash is ...".
  std::string said = left;
  // Relies on every LeftWith text starting with "The" and ending in a full stop; a new text must
  // do the same.
  said[0] = 't';
  said.pop_back();
  return text + ": " + said;
}

std::string VerdictLine(const UpgradeReport& r, const std::string& where,
                        const std::string& firmware) {
  if (r.outcome != Outcome::Verified) return {};
  const std::string in = " in " + Seconds(r.totalSeconds);
  if (r.mode == RunMode::Probe) {
    return where + " answered" + in + ": bootloader " + std::to_string(r.versionMajor) + "." +
           std::to_string(r.versionMinor) + "; nothing was erased";
  }
  // Stays empty when the report has no device CRC, so the sentence closes up without it. With four
  // hex digits the text takes 39 bytes, terminator included.
  char crc[48] = "";
  if (r.deviceCrc)
    std::snprintf(crc, sizeof crc, " (its CRC 0x%04X over the image range)", *r.deviceCrc);
  std::string text = "verified " + where + in + ": the Velmar holds " + firmware + crc;
  return text + (r.mode == RunMode::Verify ? "; nothing was erased or started"
                                           : "; the start command was sent");
}

std::string NoAnswerAdvice(uint16_t port, bool sendFailed) {
  const std::string udp = "UDP on port " + std::to_string(port);
#ifdef _WIN32
  const std::string firewall =
      "no firewall drops " + udp +
      " (Windows Defender Firewall: allow velmar-upgrade.exe on Public networks too)";
#else
  const std::string firewall = "no firewall drops " + udp;
#endif
  // When no send got out, the bootloader-mode advice is left out and the PC's own network comes
  // first.
  if (sendFailed) {
    return WrapWords(
        "  Check that this PC is on the Velmar's network (a cable, or its Tarvenxxxx "
        "hotspot) and that " +
        firewall + ".");
  }
  return WrapWords(
      "  Check that the Velmar runs in bootloader mode: started while holding F1 & F2 (hotspot "
      "mode, address 192.168.1.3) or F1 & F3 (client mode, its address on your network); that "
      "this PC is on the Velmar's network; and that " +
      firewall + ".");
}

}  // namespace velmar
