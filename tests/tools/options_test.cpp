// velmar-upgrade's parser in process: each argument list gives one mode, or one refusal with
// its words, before any file is read or anything sent.
#include "tools/upgrade/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "upgrade/end_texts.h"
#include "upgrade/exit_codes.h"

namespace velmar {
namespace {

// Puts a program name in front as argv[0], where a real command line has it. No null pointer
// closes the array, so the count alone tells the parser where the arguments end.
ParseResult Parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv = {"velmar-upgrade"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// The lines of a message, without their breaks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    // When no newline is left, find gives npos and min turns that into the end of the text. So
    // "a\nb" and "a\nb\n" both give the lines a and b, while an empty line in the middle is kept.
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A message wrapped within 80 columns read as one line again: a break and the indent under it
// were a space.
std::string Unwrapped(std::string text) {
  // Each pass replaces a newline and two spaces by one space, so the loop ends when no indented
  // break is left. A newline without that indent stays, such as the one that ends the reason. Any
  // indent beyond two spaces would remain in the text and spoil a comparison.
  for (size_t at; (at = text.find("\n  ")) != std::string::npos;) text.replace(at, 3, " ");
  return text;
}

// Gives a value of the right length and alphabet for a SHA-256 when the digit is a hex digit. The
// case of the digit is kept, which the test of the pinned hash depends on.
std::string Sha(char digit) {
  return std::string(64, digit);
}

// args only refers to the array behind its braces. That array lasts as long as the table it was
// initialised in, so a copy of a case must not outlive the table.
struct ModeCase {
  std::initializer_list<const char*> args;
  Mode mode;
};

// No file named here exists: the parser reads none of them.
const ModeCase kModeCases[] = {
    {{}, Mode::Upgrade},
    {{"--address", "127.0.0.2"}, Mode::Upgrade},
    {{"--info"}, Mode::Info},
    {{"--info", "--hex", "missing.hex", "--json"}, Mode::Info},
    {{"--address", "127.0.0.2", "--probe"}, Mode::Probe},
    {{"--address", "127.0.0.2", "--verify"}, Mode::Verify},
    {{"--address", "127.0.0.2", "--dry-run"}, Mode::DryRun},
    {{"--address", "127.0.0.2", "--dry-run", "--resume", "--report", "/no/dir/r.csv"},
     Mode::DryRun},
    {{"--scan", "127.0.0.0/24"}, Mode::Scan},
    {{"--scan", "127.0.0.0/24", "--upgrade"}, Mode::Fleet},
    {{"--scan", "127.0.0.1/32", "--upgrade"}, Mode::Fleet},  // one found reads as a fleet
    {{"--scan", "127.0.0.0/24", "--upgrade", "--dry-run"}, Mode::Fleet},
    {{"--address", "127.0.0.2", "--address", "127.0.0.3"}, Mode::Fleet},
    {{"--address", "127.0.0.2", "--address", "127.0.0.2:6235"}, Mode::Fleet},
    {{"--addresses", "missing.txt"}, Mode::Fleet},
    {{"--addresses", "missing.txt", "--verify"}, Mode::Fleet},
    // The rollout's options and the record do not make one device a fleet.
    {{"--address", "127.0.0.2", "--skip-current"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--canary", "1", "--max-failures", "1"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--verify", "--json", "--max-failures", "1"}, Mode::Verify},
    {{"--address", "127.0.0.2", "--report", "missing-dir/r.csv"}, Mode::Upgrade},
    {{"--hex", "missing.hex", "--signature", "missing.sig"}, Mode::Upgrade},
    // Every number option's largest value.
    {{"--address", "127.0.0.2", "--tries", "10"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--resend-ms", "5000"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--resend-ms", "200"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--port", "65535"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--port", "1"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--address", "127.0.0.3", "--jobs", "256"}, Mode::Fleet},
    {{"--address", "127.0.0.2", "--checkpoint", "100000"}, Mode::Upgrade},
    {{"--address", "127.0.0.2", "--address", "127.0.0.3", "--canary", "65536"}, Mode::Fleet},
};

TEST(Options, EachArgumentListGivesItsModeWithoutReadingAFile) {
  for (const ModeCase& c : kModeCases) {
    const ParseResult result = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    ASSERT_TRUE(result.options.has_value()) << result.error;
    // Compared by name so that a failure prints words instead of a number. The std::string on one
    // side makes it a comparison of text even if ModeName returns a plain pointer.
    EXPECT_EQ(ModeName(result.options->mode), std::string(ModeName(c.mode)));
    EXPECT_EQ(result.error, "");
  }
}

struct RefusalCase {
  std::initializer_list<const char*> args;
  // Looked for anywhere in the reason, so an entry holds just enough to tell its refusal apart,
  // down to the single word "excludes" where the pair of options is what matters.
  const char* words;  // a part of the refusal's reason
};

// Number options are tried just outside their limits, the counterpart of the accepted values in
// kModeCases: --resend-ms takes 200 and 5000 there and is refused at 199 and 5001 here. A limit
// that changes has to be changed in both tables and in the words.
const RefusalCase kRefusalCases[] = {
    {{"--address", "1.2.3"}, "--address: not an IPv4 address"},
    {{"--address", "256.1.1.1"}, "not an IPv4 address"},
    {{"--address", "velmar"}, "not an IPv4 address"},
    {{"--address", "0.0.0.0"}, "cannot be a Velmar's address"},
    {{"--address", "255.255.255.255"}, "cannot be a Velmar's address"},
    {{"--address", "224.0.0.1"}, "cannot be a Velmar's address"},
    {{"--address", "240.0.0.1"}, "cannot be a Velmar's address"},
    {{"--address", "127.0.0.2", "--address", "127.0.0.2"}, "is listed twice"},
    {{"--port", "abc"}, "--port: not a number: abc"},
    {{"--port", "0"}, "--port: not between 1 and 65535: 0"},
    {{"--port", "65536"}, "--port: not between 1 and 65535: 65536"},
    {{"--tries", "0"}, "--tries: not a number from 1 to 10: 0"},
    {{"--tries", "11"}, "--tries: not a number from 1 to 10: 11"},
    {{"--resend-ms", "199"}, "--resend-ms: not a number from 200 to 5000: 199 (a resend sooner"},
    {{"--resend-ms", "5001"}, "5001 (no command's answer is awaited longer than 5 s"},
    {{"--jobs", "0"}, "--jobs: not a number from 1 to 256: 0"},
    {{"--jobs", "257"}, "--jobs: not a number from 1 to 256: 257"},
    {{"--checkpoint", "0"}, "--checkpoint: not a number of frames from 1 to 100000: 0"},
    {{"--checkpoint", "100001"}, "--checkpoint: not a number of frames"},
    {{"--checkpoint", "eight"}, "--checkpoint: not a number of frames"},
    {{"--canary", "0"}, "--canary: not a number from 1 to 65536: 0"},
    {{"--max-failures", "two"}, "--max-failures: not a number from 1 to 65536: two"},
    {{"--sha256", "abc"}, "--sha256: not a SHA-256 of 64 hex digits: abc"},
    {{"--sha256", "000000000000000000000000000000000000000000000000000000000000000g"},
     "not a SHA-256 of 64 hex digits"},
    {{"--probe", "--verify"}, "--probe excludes --verify"},
    {{"--checkpoint", "8", "--probe"}, "excludes"},
    {{"--checkpoint", "8", "--verify"}, "excludes"},
    {{"--resume", "--probe"}, "excludes"},
    {{"--resume", "--verify"}, "excludes"},
    {{"--resume", "--info"}, "excludes"},
    {{"--plain", "--checkpoint", "8"}, "excludes"},
    {{"--plain", "--resume"}, "excludes"},
    {{"--skip-current", "--verify"}, "excludes"},
    {{"--skip-current", "--info"}, "excludes"},
    {{"--dry-run", "--probe"}, "excludes"},
    {{"--dry-run", "--verify"}, "excludes"},
    {{"--dry-run", "--info"}, "excludes"},
    {{"--scan", "127.0.0.0/24", "--probe"}, "excludes"},
    {{"--scan", "127.0.0.0/24", "--verify"}, "excludes"},
    {{"--bogus"}, "The following argument was not expected: --bogus"},
    {{"--adress", "127.0.0.2"}, "no option --adress: did you mean --address?"},
    {{"--dryrun"}, "did you mean --dry-run?"},
    // --upgrade alone would upgrade the --address device, the list, or 192.168.1.3.
    {{"--upgrade"}, "--upgrade requires --scan"},
    {{"--address", "127.0.0.2", "--upgrade"}, "--upgrade requires --scan"},
    {{"--addresses", "list.txt", "--upgrade"}, "--upgrade requires --scan"},
    {{"--scan", "127.0.0.0/15"}, "127.0.0.0/15 is wider than a /16"},
    {{"--scan", "127.0.0.0"}, "not a range a.b.c.d/n: 127.0.0.0"},
    {{"--scan", "224.0.0.0/24"}, "no device can have"},
    {{"--scan", "127.0.0.0/24", "--upgrade", "--address", "127.0.0.1"},
     "--scan: the devices come from the range; --address and --addresses go without it"},
    {{"--scan", "127.0.0.0/24", "--addresses", "list.txt"}, "--address and --addresses go"},
    {{"--scan", "127.0.0.0/24", "--canary", "1"},
     "--canary: goes with devices to upgrade: --scan needs --upgrade"},
    {{"--scan", "127.0.0.0/24", "--report", "r.csv"}, "--report: goes with devices to upgrade"},
    {{"--scan", "127.0.0.0/24", "--dry-run"}, "--dry-run: goes with devices to upgrade"},
    {{"--info", "--max-failures", "1"},
     "--max-failures: goes with devices to upgrade, not with --info"},
    {{"--signature", "f.sig"}, "--signature: goes with --hex"},
    {{"--public-key", "k.pem"}, "--public-key: goes with --hex"},
    // Every option is checked whatever the mode: a scan's run refuses a bad --jobs too.
    {{"--scan", "127.0.0.1/32", "--jobs", "0"}, "--jobs: not a number from 1 to 256: 0"},
};

TEST(Options, EachRefusalExits64WithItsWordsAndAJsonReasonWhenAsked) {
  for (const RefusalCase& c : kRefusalCases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    const ParseResult result = Parse(c.args);
    // The absence of options is what marks a run that must not start. The exit code then tells a
    // refusal from --help, which has no options either but exits with 0.
    ASSERT_FALSE(result.options.has_value());
    EXPECT_EQ(result.exitCode, kExitUsage);
    EXPECT_NE(result.reason.find(c.words), std::string::npos) << result.reason;
    // Said within 80 columns: the lines, joined again at their breaks, are the reason.
    EXPECT_EQ(Unwrapped(result.error).rfind("velmar-upgrade: " + result.reason + "\n", 0), 0u)
        << result.error;
    // Only a word longer than a line may stand alone past it.
    for (const std::string& line : Lines(result.error)) {
      // Searches for a space after the first character that is not one, so the indent does not
      // count: a line is measured when it has a space behind its first word. For a blank line the
      // inner search gives npos, the outer one finds nothing and the line is passed over.
      if (line.find(' ', line.find_first_not_of(' ')) != std::string::npos) {
        EXPECT_LE(line.size(), kLineWidth) << result.error;
      }
    }
    // The refusal stays out of the text meant for stdout, and json stays false because none of
    // these cases passes --json.
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.json);
  }
  // The bad value stands before --json, yet the flag must still be noticed, so that the caller
  // knows in which form to report the refusal. The reason itself is the same as without it.
  const ParseResult json = Parse({"--tries", "0", "--json"});
  EXPECT_TRUE(json.json);
  EXPECT_EQ(json.reason, "--tries: not a number from 1 to 10: 0");
}

TEST(Options, HelpAndVersionEndTheRunWithTheirTextOnStdout) {
  const ParseResult help = Parse({"--help"});
  ASSERT_FALSE(help.options.has_value());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
  // The rules between options are told in words and refusals, not as tags.
  EXPECT_EQ(help.out.find("Excludes:"), std::string::npos);
  EXPECT_EQ(help.out.find("Needs:"), std::string::npos);
  // Both spellings must give the same two things: a first line that begins with the program's
  // name, and a later line that begins with the embedded firmware's version.
  for (const char* flag : {"-V", "--version"}) {
    const ParseResult version = Parse({flag});
    EXPECT_EQ(version.exitCode, 0) << flag;
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the name.
    EXPECT_EQ(version.out.rfind("velmar-upgrade ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("\nembedded firmware 2.0.1 ("), std::string::npos);
  }
}

// The completion script is made from the options' table: every name --help shows, and no
// other, completes after a dash; after each option that takes a file, file names do.
TEST(Options, TheCompletionScriptNamesEveryOptionOfTheTable) {
  const ParseResult completion = Parse({"--completion", "bash"});
  ASSERT_FALSE(completion.options.has_value());
  EXPECT_EQ(completion.exitCode, 0);
  const std::string& script = completion.out;
  // The newlines on both sides make this match a whole line of the script, not a part of one.
  EXPECT_NE(script.find("\ncomplete -F _velmar_upgrade velmar-upgrade\n"), std::string::npos);
  const std::string help = Parse({"--help"}).out;
  std::set<std::string> shown, files;
  for (const std::string& line : Lines(help)) {
    // Matches a help line that is indented by exactly two spaces and opens with an option. A line
    // such as "  -x,--name FILE text" gives -x, --name and FILE as groups 1 to 3. Group 3 needs a
    // single space before it, so a description set off by more spaces is not taken for a value's
    // name.
    static const std::regex kOption(R"(^  (?:(-\w),)?(--[a-z][a-z0-9-]*)(?: (\S+))?.*)");
    std::smatch m;
    // Headings and the continued lines of descriptions do not have that form and are skipped.
    if (!std::regex_match(line, m, kOption)) continue;
    if (m[1].matched) shown.insert(m[1]);
    shown.insert(m[2]);
    // The word shown for an option's value decides whether it takes a file. A new word for a file
    // has to be added here, or the comparison at the end fails for its option.
    if (m[3] == "FILE" || m[3] == "KEY.pem") files.insert(m[2]);
  }
  // Guards the comparisons that follow: if the layout of the help changed and the pattern matched
  // little or nothing, the sets read from it would prove nothing.
  ASSERT_GE(shown.size(), 30u) << help;
  EXPECT_TRUE(shown.count("--log"));
  std::smatch m;
  // A dot does not match a newline here, so the pattern spans two neighbouring lines: the test for
  // a word that begins with a dash, and the compgen call whose quoted list is captured. m points
  // into script, which must stay alive and unchanged while m is read.
  ASSERT_TRUE(
      std::regex_search(script, m, std::regex(R"re(\$cur == -\* .*\n.*compgen -W "([^"]*)")re")))
      << script;
  std::istringstream names(m[1].str());
  // Splits the list at white space. As a set it ignores order and repeats, so the script may list
  // the names in another order than the help.
  const std::set<std::string> completed{std::istream_iterator<std::string>(names), {}};
  EXPECT_EQ(completed, shown);
  const size_t cases = script.find("case $prev in\n");
  ASSERT_NE(cases, std::string::npos);
  // 14 is the length of the text just searched for, its newline included, so first is where the
  // first pattern of the case begins.
  const size_t first = cases + 14;
  // Takes the text up to the first closing parenthesis at a line's end. Only the first branch of
  // the case is read, so the options that take a file have to stand in that one.
  const std::string fileCase = script.substr(first, script.find(")\n", first) - first);
  std::set<std::string> fileOptions;
  std::istringstream alternatives(fileCase);
  // The alternatives are parted by a bar, and the spaces before a name are cut off: "  --a|--b"
  // gives --a and --b. Spaces after a name would stay and make the sets differ.
  for (std::string name; std::getline(alternatives, name, '|');)
    fileOptions.insert(name.substr(name.find_first_not_of(' ')));
  EXPECT_EQ(fileOptions, files) << fileCase;
  // Only bash's is made; another shell is refused as any bad value.
  EXPECT_EQ(Parse({"--completion", "zsh"}).exitCode, kExitUsage);
}

TEST(Options, ResendsAreTimedUnlessTriesResendMsOrPlainFixThem) {
  struct Case {
    std::initializer_list<const char*> args;
    // These are not opposites. timed says that run.adaptive is set and fixed is the fixedResends
    // flag; --plain alone leaves both false, with 3 tries and 500 ms, and --plain with --tries 2
    // sets only fixed.
    bool timed, fixed;
    uint16_t tries, delayMs;
    // 64 unless --checkpoint gives another number, and 0 under --plain, where earned is false as
    // well.
    uint32_t checkpointEvery;
    bool earned;
  } cases[] = {
      {{}, true, false, 3, 500, 64, true},
      // --tries alone fixes the resends and keeps the checkpoints.
      {{"--tries", "4"}, false, true, 4, 500, 64, true},
      {{"--resend-ms", "900"}, false, true, 3, 900, 64, true},
      {{"--plain"}, false, false, 3, 500, 0, false},
      {{"--plain", "--tries", "2"}, false, true, 2, 500, 0, false},
      {{"--checkpoint", "1000"}, true, false, 3, 500, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    const ParseResult result = Parse(c.args);
    // Must end the test on failure, because the next line reads through the optional.
    ASSERT_TRUE(result.options) << result.error;
    const RunOptions& run = result.options->fleet.run;
    EXPECT_EQ(run.adaptive.has_value(), c.timed);
    EXPECT_EQ(result.options->fixedResends, c.fixed);
    EXPECT_EQ(run.retry.programFrame.count, c.tries);
    EXPECT_EQ(run.retry.programFrame.delayMs, c.delayMs);
    EXPECT_EQ(run.checkpointEvery, c.checkpointEvery);
    EXPECT_EQ(run.earnDepartures, c.earned);
  }
}

TEST(Options, FillsTheTypedValuesTheRunReads) {
  // Kept in a named string because Parse receives only a pointer to its characters. The digits are
  // in upper case on purpose: the parsed value is expected in lower case.
  const std::string pinned = Sha('A');
  const ParseResult result =
      Parse({"--address",      "127.0.0.2", "--address",      "127.0.0.3:7000",
             "--port",         "6300",      "--jobs",         "4",
             "--canary",       "1",         "--max-failures", "2",
             "--skip-current", "--hex",     "f.hex",          "--sha256",
             pinned.c_str(),   "--report",  "r.jsonl",        "--resume",
             "--json",         "-q"});
  ASSERT_TRUE(result.options) << result.error;
  const Options& o = *result.options;
  // The second --address is what makes this a fleet; --jobs, --canary and the others do not change
  // the mode by themselves.
  EXPECT_EQ(o.mode, Mode::Fleet);
  // --port applies to the addresses given without one, wherever it stands.
  EXPECT_EQ(o.targets.Targets(),
            (std::vector<DeviceTarget>{{0x7F000002, 6300}, {0x7F000003, 7000}}));
  EXPECT_EQ(o.fleet.jobs, 4);
  EXPECT_EQ(o.fleet.canary, 1u);
  EXPECT_EQ(o.fleet.maxFailures, 2u);
  EXPECT_TRUE(o.fleet.skipCurrent);
  EXPECT_FALSE(o.fleet.dryRun);
  EXPECT_TRUE(o.fleet.run.resume);
  // Mode and RunMode are separate: the first says what the program does as a whole, the second
  // what is done to each device, so a fleet that upgrades holds Fleet in one and Upgrade in the
  // other.
  EXPECT_EQ(o.fleet.run.mode, RunMode::Upgrade);
  // One --hex fills two fields, the name the run carries and the path the firmware is to be read
  // from, so a change to the option must keep them together.
  EXPECT_EQ(o.fleet.run.firmwareName, "f.hex");
  EXPECT_EQ(o.firmware.hexPath, "f.hex");
  EXPECT_EQ(o.firmware.pinnedSha256, Sha('a'));
  EXPECT_EQ(o.reportPath, "r.jsonl");
  EXPECT_TRUE(o.json);
  EXPECT_TRUE(o.quiet);

  const ParseResult alone = Parse({});
  ASSERT_TRUE(alone.options);
  // No address given: the Velmar's own in hotspot mode.
  EXPECT_EQ(alone.options->targets.Targets(), (std::vector<DeviceTarget>{{0xC0A80103, 6234}}));
  const ParseResult scan = Parse({"--scan", "127.0.0.7/24", "--upgrade", "--dry-run"});
  ASSERT_TRUE(scan.options) << scan.error;
  // A scan must leave the list empty. The default address is filled in only when the devices do
  // not come from a range; otherwise it would be upgraded along with those found.
  EXPECT_TRUE(scan.options->targets.Targets().empty());
  ASSERT_TRUE(scan.options->scan);
  EXPECT_EQ(scan.options->scan->text, "127.0.0.0/24");
  // A dry run is a flag beside the mode: the run still says Upgrade, so code that acts on the mode
  // has to look at dryRun too.
  EXPECT_TRUE(scan.options->fleet.dryRun);
  EXPECT_EQ(scan.options->fleet.run.mode, RunMode::Upgrade);
}

}  // namespace
}  // namespace velmar
