// The command line's last words: wrapped at words within 80 columns, a verdict that says what
// was verified, where and how long, and what to check when a device never answered.
#include "upgrade/end_texts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "workflow/log_texts.h"

namespace velmar {
namespace {

// Splits at each '\n' as getline does: a newline at the very end adds no empty line, and empty
// text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each word once, in order, whatever the breaks.
std::string Words(const std::string& text) {
  // Extraction skips any run of whitespace, so a line break with its indent and a single space
  // both come out as one space; a wrapped text and its source then compare equal.
  std::istringstream in(text);
  std::string words, word;
  while (in >> word) words += (words.empty() ? "" : " ") + word;
  return words;
}

// The width counts a line's indent too: "  aaaa bbbb" is 2 + 4 + 1 + 4 = 11 columns and just fits
// in 11. A word is never split, so one too long for the width overruns it on a line of its own.
TEST(WrapWords, BreaksAtSpacesWithinTheWidthAndIndentsTheLinesAfterTheFirst) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    const char* wrapped;
  } cases[] = {
      {"short enough", "velmar-upgrade: verified", 79, "velmar-upgrade: verified"},
      {"exactly the width", "aaaa bbbb", 9, "aaaa bbbb"},
      {"one past it", "aaaa bbbbb", 9, "aaaa\n  bbbbb"},
      {"its own indent kept", "  aaaa bbbb cccc", 11, "  aaaa bbbb\n  cccc"},
      {"a word longer than a line alone", "a bbbbbbbbbbbb c", 6, "a\n  bbbbbbbbbbbb\n  c"},
      {"runs of spaces fold", "aaaa   bbbb", 20, "aaaa bbbb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapWords(c.text, "  ", c.width), c.wrapped);
  }
}

TEST(WrapWords, KeepsEveryLineOfALongMessageWithin79Columns) {
  const std::string text =
      "velmar-upgrade: rollout stopped: 12 Velmars failed (--max-failures 12); 140 Velmars not "
      "started, nothing sent to them; 127.0.0.250:65535: interrupted while programming: the "
      "Velmar's flash is erased and partly written";
  const std::string wrapped = WrapWords(text);
  for (const std::string& line : Lines(wrapped)) EXPECT_LE(line.size(), kLineWidth) << line;
  // The text is longer than 2 x 79 = 158 characters, so it cannot fit on two lines.
  EXPECT_GT(Lines(wrapped).size(), 2u);
  // The width check alone would pass a wrap that lost, repeated or split a word.
  EXPECT_EQ(Words(wrapped), Words(text));
}

UpgradeReport Verified(RunMode mode) {
  UpgradeReport r;
  r.mode = mode;
  r.outcome = Outcome::Verified;
  // Two decimals here, so that the verdict's "3.2 s" shows the rounding to one.
  r.totalSeconds = 3.24;
  r.deviceCrc = 0x1C2B;
  r.versionMajor = 1;
  r.versionMinor = 4;
  return r;
}

TEST(VerdictLine, SaysWhatWasVerifiedWhereAndInHowLong) {
  struct Case {
    RunMode mode;
    const char* verdict;
  } cases[] = {
      {RunMode::Upgrade,
       "verified 127.0.0.1:6234 in 3.2 s: the Velmar holds v2.0.1 (its CRC 0x1C2B over the image "
       "range); the start command was sent"},
      {RunMode::Verify,
       "verified 127.0.0.1:6234 in 3.2 s: the Velmar holds v2.0.1 (its CRC 0x1C2B over the image "
       "range); nothing was erased or started"},
      {RunMode::Probe, "127.0.0.1:6234 answered in 3.2 s: bootloader 1.4; nothing was erased"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerdictLine(Verified(c.mode), "127.0.0.1:6234", "v2.0.1"), c.verdict);
  }
  // Only the outcome changes: the CRC, version and time stay filled in, so the empty text can come
  // from nothing else.
  UpgradeReport failed = Verified(RunMode::Upgrade);
  for (Outcome o : {Outcome::NoResponse, Outcome::VerificationFailed, Outcome::Interrupted}) {
    failed.outcome = o;
    EXPECT_EQ(VerdictLine(failed, "127.0.0.1:6234", "v2.0.1"), "");
  }
}

TEST(NoAnswerAdvice, NamesBootloaderModeAsTheWindowDoesTheNetworkAndTheFirewall) {
  const std::string unanswered = NoAnswerAdvice(6235, false);
  // Looked for in Words(), since a wrap may put a line break and indent inside a phrase such as
  // "UDP on port 6235".
  for (const char* said : {"bootloader mode", "F1 & F2", "F1 & F3", "hotspot", "client mode",
                           "network", "firewall", "UDP on port 6235"})
    EXPECT_NE(Words(unanswered).find(said), std::string::npos) << said << "\n" << unanswered;
  // Not one send got out: the PC's way to the device, not the device's mode, is in question.
  const std::string unsent = NoAnswerAdvice(6234, true);
  // A single word cannot be broken by the wrap, so the raw text will do here.
  EXPECT_EQ(unsent.find("F1"), std::string::npos) << unsent;
  EXPECT_NE(Words(unsent).find("UDP on port 6234"), std::string::npos) << unsent;
  for (const std::string& text : {unanswered, unsent}) {
    for (const std::string& line : Lines(text)) {
      EXPECT_LE(line.size(), kLineWidth) << line;
      // rfind from position 0 can match only at the line's start, so this holds for the first line
      // as well as the wrapped ones.
      EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    }
  }
}

TEST(CommandLineLogLine, GivesTheCommandToTypeInPlaceOfTheWindowsButton) {
  // The command arrives with its own indent and is joined on after "\r\n".
  EXPECT_EQ(CommandLineLogLine(texts::kStaysInBootloader,
                               "    velmar-upgrade --address 127.0.0.1:6234 --resume"),
            "  The Velmar stays in bootloader mode; to recover it, run\r\n"
            "    velmar-upgrade --address 127.0.0.1:6234 --resume");
  // Every other line is the window's, as it stands.
  EXPECT_EQ(CommandLineLogLine(texts::kVerified, "    velmar-upgrade"), texts::kVerified);
  // Without a command to show, the button must still not be named.
  EXPECT_EQ(CommandLineLogLine(texts::kStaysInBootloader).find("press Upgrade"), std::string::npos);
}

}  // namespace
}  // namespace velmar
