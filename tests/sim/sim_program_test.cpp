// The velmar-sim program as scripts use it: started with --port 0, talked to over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "image/image_reader.h"
#include "link/commands.h"
#include "tests/sim/sim_process.h"
#include "tests/sim/sim_test_client.h"
#include "tests/sim/test_records.h"
#include "tools/sim/device_zoo.h"

namespace velmar::sim {
namespace {

using namespace std::chrono_literals;
using test::CSimProcess;
using test::CSimTestClient;
using Bytes = std::vector<uint8_t>;

// Reads the "listening" line and returns the port it names, 0 if none came.
uint16_t ListeningPort(CSimProcess& process) {
  // ReadLine takes the line off the pipe, so the next read in a test starts at the first event
  // line.
  const auto line = process.ReadLine(5s);
  if (!line) return 0;
  std::smatch match;
  // regex_match must cover the whole line. The banner for several devices has another wording,
  // gives 0 here, and is parsed by the fleet test itself.
  if (!std::regex_match(*line, match, std::regex(R"(velmar-sim listening on 127\.0\.0\.1:(\d+))")))
    return 0;
  return static_cast<uint16_t>(std::stoul(match[1]));
}

// What the program printed until it ended, its summary's lines each within 80 columns, read
// with the lines a long summary line goes on in joined to it again.
std::string Summary(CSimProcess& process) {
  // ReadRest collects until stdout closes, so the program must already be on its way out: either
  // SIGTERM was sent or --exit-after-run was met. Tests call this before Wait, because a process
  // blocked on a full pipe could not exit.
  const std::string text = process.ReadRest(std::chrono::seconds(5));
  const size_t summary = text.find("summary");
  EXPECT_NE(summary, std::string::npos) << text;
  // The EXPECT above records a failure without leaving the function, and substr throws when its
  // start lies past the end. Clamping npos to the text's size gives an empty string instead, so
  // the caller's checks still run and report.
  std::istringstream lines(text.substr(std::min(summary, text.size())));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << text;
  // A line indented by four or more spaces is joined to the one before with a single space, so a
  // search phrase matches wherever the program wrapped it. Lines indented by two, such as the
  // per-device ones, stay separate. The result also holds the event lines printed before the
  // summary.
  return std::regex_replace(text, std::regex("\n {4,}"), " ");
}

TEST(SimProgram, AnswersAHandMadeVersionDatagramAndSummarisesOnSigterm) {
  CSimProcess process({"--port", "0", "--bootloader-version", "3.7"});
  ASSERT_TRUE(process.Running());
  const uint16_t port = ListeningPort(process);
  ASSERT_NE(port, 0);

  CSimTestClient client;
  // Written out byte by byte so the request does not depend on the encoder: SOH, the command 01
  // behind a DLE (0x10), the CRC 0x1021 with its low byte first, and EOT. The CRC's high byte is
  // itself 0x10, so it needs a DLE of its own, hence the pair of 0x10.
  const Bytes request = {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04};
  client.SendRaw(port, request);
  const auto reply = client.ReceiveDatagram(3s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->sourcePort, port);
  // SOH, DLE 01, 03, 07, CRC, EOT: the version reply frame as the program decodes it.
  EXPECT_EQ(reply->bytes, CSimTestClient::Encode(CMD_GET_VERSION, Bytes{3, 7}));
  CFrameDecoder decoder;
  decoder.DecodeBytes(reply->bytes.data(), static_cast<uint16_t>(reply->bytes.size()));
  // This has to be an ASSERT: the next check steps two bytes back from the end of the body, which
  // is valid only once a frame has been decoded.
  ASSERT_EQ(decoder.frameComplete, 1);
  // The body ends in the two CRC bytes. Without them the command 1 and the version 3, 7 remain.
  EXPECT_EQ(Bytes(decoder.Body().begin(), decoder.Body().end() - 2), (Bytes{1, 3, 7}));

  EXPECT_EQ(process.ReadLine(3s), "#1 GET_VERSION version 3.7 -> reply");
  process.Signal(SIGTERM);
  const std::string rest = Summary(process);
  EXPECT_EQ(process.Wait(5s), 0);
  EXPECT_NE(rest.find("frames by command: version 1, erase 0"), std::string::npos) << rest;
  EXPECT_NE(rest.find("application started: no"), std::string::npos) << rest;
}

TEST(SimProgram, ExitsAfterRunAppWithTheDumpWritten) {
  const std::string dump = ::testing::TempDir() + "velmar_sim_program_dump.hex";
  // The file name is the same on each run, so a dump left by an earlier one could otherwise
  // satisfy the check at the end.
  std::remove(dump.c_str());
  CSimProcess process({"--port", "0", "--quiet", "--exit-after-run", "--dump", dump});
  const uint16_t port = ListeningPort(process);
  ASSERT_NE(port, 0);

  CSimTestClient client;
  ASSERT_EQ(client.Exchange(port, CMD_ERASE), Bytes{CMD_ERASE});
  // The linear record supplies the upper 16 address bits and the data record the lower ones:
  // 0x1D00 and 0x0010 make 0x1D000010, the first address expected in the dump.
  const Bytes payload =
      test::Payload({test::Linear(0x1D00), test::Data(0x0010, {0xDE, 0xAD}), test::EndOfFile()});
  ASSERT_EQ(client.Exchange(port, CMD_PROGRAM, payload), Bytes{CMD_PROGRAM});
  EXPECT_EQ(client.Exchange(port, CMD_RUN_APP), Bytes{CMD_RUN_APP});

  // No signal is sent here. Accepting RUN_APP is what ends the program, and the dump is read only
  // after Wait has seen the exit, when the file is complete.
  const std::string rest = Summary(process);
  EXPECT_EQ(process.Wait(5s), 0);
  EXPECT_EQ(rest.find("#1"), std::string::npos) << "--quiet printed events: " << rest;
  EXPECT_NE(rest.find("application started: yes"), std::string::npos) << rest;
  std::stringstream text;
  text << std::ifstream(dump).rdbuf();
  EXPECT_EQ(test::ReadIntelHex(text.str()),
            (std::map<uint32_t, uint8_t>{{0x1D000010, 0xDE}, {0x1D000011, 0xAD}}));
}

TEST(SimProgram, SeveralDevicesNameTheirAddressAndDumpEachTheirOwnFlash) {
  const std::string dump = ::testing::TempDir() + "velmar_sim_fleet.hex";
  const std::vector<std::string> addresses = {"127.0.0.50", "127.0.0.51", "127.0.0.52"};
  // Mirrors how the program derives one file per device: a dash and the address go in before the
  // extension, as in velmar_sim_fleet-127.0.0.51.hex.
  auto dumpOf = [&dump](const std::string& address) {
    return ::testing::TempDir() + "velmar_sim_fleet-" + address + ".hex";
  };
  // The plain path is cleared as well, since the last check demands that it does not exist.
  std::remove(dump.c_str());
  for (const auto& address : addresses) std::remove(dumpOf(address).c_str());
  // The three devices take consecutive addresses from the --bind one, .50 to .52, and share the
  // single port that --port 0 yields.
  CSimProcess process({"--devices", "3", "--bind", "127.0.0.50", "--port", "0", "--exit-after-run",
                       "--dump", dump});
  const auto line = process.ReadLine(5s);
  std::smatch match;
  // The match is asserted because match[1] is read right after it. A missing line fails the check
  // through the short circuit and is never dereferenced.
  ASSERT_TRUE(line && std::regex_match(*line, match,
                                       std::regex(R"(velmar-sim: 3 devices listening on port )"
                                                  R"((\d+): 127\.0\.0\.50 to 127\.0\.0\.52)")))
      << line.value_or("(no line)");
  const auto port = static_cast<uint16_t>(std::stoul(match[1]));

  CSimTestClient client;
  client.SetTarget("127.0.0.51");
  ASSERT_EQ(client.Exchange(port, CMD_ERASE), Bytes{CMD_ERASE});
  EXPECT_EQ(process.ReadLine(3s), "127.0.0.51 #1 ERASE program flash erased -> reply");
  const Bytes payload =
      test::Payload({test::Linear(0x1D00), test::Data(0x0020, {0xBE, 0xEF}), test::EndOfFile()});
  ASSERT_EQ(client.Exchange(port, CMD_PROGRAM, payload), Bytes{CMD_PROGRAM});
  // The program ends once every device has started its application.
  for (const auto& address : addresses) {
    // The device at .51 was already sent ERASE and PROGRAM, so this is its third frame, while it
    // is the first for the other two. The counts of good frames below, 3 and 1, follow from that,
    // as does event #1 for RUN_APP at .50: events are numbered per device.
    client.SetTarget(address.c_str());
    EXPECT_EQ(client.Exchange(port, CMD_RUN_APP), Bytes{CMD_RUN_APP}) << address;
  }
  const std::string rest = Summary(process);
  EXPECT_EQ(process.Wait(5s), 0);
  EXPECT_NE(rest.find("127.0.0.50 #1 RUN_APP application started -> reply\n"), std::string::npos)
      << rest;
  EXPECT_NE(rest.find("summary of 3 devices:\n  127.0.0.50: 1 good frames"), std::string::npos)
      << rest;
  EXPECT_NE(rest.find("  127.0.0.51: 3 good frames"), std::string::npos) << rest;
  EXPECT_NE(rest.find("application started on 3 of 3 devices"), std::string::npos) << rest;
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    std::stringstream text;
    text << std::ifstream(dumpOf(address)).rdbuf();
    // Only .51 was programmed, so its two bytes must show up in its own dump and in neither of the
    // others.
    const auto expected = address == "127.0.0.51"
                              ? std::map<uint32_t, uint8_t>{{0x1D000020, 0xBE}, {0x1D000021, 0xEF}}
                              : std::map<uint32_t, uint8_t>{};
    EXPECT_EQ(test::ReadIntelHex(text.str()), expected);
  }
  std::ifstream plain(dump);
  EXPECT_FALSE(plain.good()) << "the path given is not written with several devices";
}

TEST(SimProgram, RejectsBadOptionsWithExitCode64) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nonsense"},
      {"--port", "70000"},
      {"--port", "many"},
      {"--loss-in", "1.5"},
      {"--corrupt", "-0.1"},
      {"--bootloader-version", "1"},
      {"--bootloader-version", "1.256"},
      {"--version", "1.4"},
      {"--crc-ms-per-kib", "-1"},
      {"--write-ms", "slow"},
      {"--ignore-frame-writing", "0xZZ"},
      {"--lose-program", "0"},
      {"--bind", "localhost.example"},
      {"--stop-after", "-2"},
      {"--devices", "0"},
      {"--threads", "0"},
      {"--threads", "65"},
      {"--devices", "1025"},
      {"--devices", "many"},
      {"--devices", "2", "--bind", "10.0.0.1"},
      {"--devices", "3", "--bind", "127.255.255.254"},
      {"--devices", "600", "--bind", "127.0.0.1", "--bind", "127.1.0.1"},
      {"--bind", "127.0.0.1", "--bind", "127.0.0.1"},
      {"--zoo", "no-such-device"},
      {"--zoo-range", "9D00000G:16"},
      {"--busy", "sometimes"},
      {"--crc-fixed-ms", "-1"},
      {"--crc-fixed-range", "9D000000"},
      {"--crc-range-only", "9D000000:0"},
      {"--crc-range-only", "9D000000:many"},
      {"--late-crc", "0:100"},
      {"--late-crc", "2"},
  };
  for (const auto& args : cases) {
    // 64 is EX_USAGE of sysexits.h. Should an option be accepted by mistake, the simulator would
    // start and keep serving; RunSim then returns nullopt, which differs from 64 and fails the
    // case.
    EXPECT_EQ(test::RunSim(args), 64) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  EXPECT_EQ(test::RunSim({"--help"}), 0);
}

TEST(SimProgram, VersionNamesTheProgramAndBootloaderVersionSetsTheAnswer) {
  CSimProcess version({"--version"});
  const auto line = version.ReadLine(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(velmar-sim \d+\.\d+\.\d+)"))) << *line;
  EXPECT_EQ(version.Wait(5s), 0);
  CSimProcess help({"--help"});
  const std::string text = help.ReadRest(5s);
  for (const char* option : {"--bootloader-version", "--crc-ms-per-kib", "--write-ms", "--zoo",
                             "--zoo-range", "--crc-fixed-ms", "--busy", "--crc-fixed-range",
                             "--crc-range-only", "--strict-frames", "--late-crc"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
  std::istringstream lines(text);
  for (std::string helpLine; std::getline(lines, helpLine);)
    EXPECT_LE(helpLine.size(), 80u) << helpLine;
}

TEST(SimProgram, ZooListNamesEveryDeviceOnALineOfItsOwn) {
  CSimProcess list({"--zoo", "list"});
  const std::string text = list.ReadRest(5s);
  EXPECT_EQ(list.Wait(5s), 0);
  std::istringstream lines(text);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    // The name runs up to the first space; with no space, npos makes substr take the whole line. A
    // description wrapped onto a second line would add an entry and break the comparison below,
    // which also fixes the order.
    names.push_back(line.substr(0, line.find(' ')));
  }
  std::vector<std::string> expected;
  for (const ZooDevice& device : ZooDevices()) expected.emplace_back(device.name);
  EXPECT_EQ(names, expected);
}

// A request answered or not, and how long its answer took.
struct Answer {
  bool answered = false;
  std::chrono::milliseconds took{};
};

// Sends one CRC request and times it. The time includes the loopback round trip, so it can exceed
// the device's own delay, and without an answer it reflects the timeout.
Answer AskCrc(CSimTestClient& client, uint16_t port, uint32_t start, uint32_t length,
              std::chrono::milliseconds timeout) {
  Bytes request;
  // Both numbers go out low byte first, so 0x9D000000 becomes 00 00 00 9D. With the two zero bytes
  // added below, the payload is ten bytes long.
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<uint8_t>(start >> (8 * i)));
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<uint8_t>(length >> (8 * i)));
  request.insert(request.end(), {0, 0});
  const auto t0 = std::chrono::steady_clock::now();
  const auto reply = client.Exchange(port, CMD_READ_CRC, request, timeout);
  return {reply.has_value(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)};
}

TEST(SimProgram, AnExplicitOptionWinsOverTheZooDevicesOwnWhereverItIsGiven) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "0", "--quiet", "--zoo", "fixed-crc-1500ms", "--crc-fixed-ms", "100"},
           {"--port", "0", "--quiet", "--crc-fixed-ms", "100", "--zoo", "fixed-crc-1500ms"}}) {
    // The fourth argument is the first that differs between the two orders, --zoo or
    // --crc-fixed-ms, so it names the failing one.
    SCOPED_TRACE(args[3]);
    // Nothing stops this process explicitly; the destructor kills it at the end of each pass.
    CSimProcess process(args);
    const uint16_t port = ListeningPort(process);
    ASSERT_NE(port, 0);
    CSimTestClient client;
    const Answer answer = AskCrc(client, port, 0x9D000000, 16, 5s);
    EXPECT_TRUE(answer.answered);
    // The two bounds work together: at least 100 ms shows that the explicit delay was applied, and
    // less than 1500 ms that the zoo device's did not replace it.
    EXPECT_GE(answer.took, 100ms);
    EXPECT_LT(answer.took, 1500ms);
  }
}

// Without --zoo-range, the range the embedded release's CRC request names.
TEST(SimProgram, AZooDeviceForTheImageRangeTakesTheEmbeddedReleasesOrTheOneGiven) {
  const ImageRange release = ImageRangeOf(ReleaseTable());
  struct Case {
    std::vector<std::string> extra;
    uint32_t start, length;
  };
  const Case cases[] = {{{}, release.start, release.length},
                        {{"--zoo-range", "0x9D000040:0x40"}, 0x9D000040, 64}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", "0", "--zoo", "crc-image-range-only"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CSimProcess process(args);
    const uint16_t port = ListeningPort(process);
    ASSERT_NE(port, 0);
    CSimTestClient client;
    // The start is right but the length is not, so silence is expected, and the short timeout
    // keeps the wait for it brief. This relies on the release's length not being 16. The summary
    // below then counts one refusal and one answer.
    EXPECT_FALSE(AskCrc(client, port, c.start, 16, 300ms).answered);
    EXPECT_TRUE(AskCrc(client, port, c.start, c.length, 5s).answered);
    process.Signal(SIGTERM);
    const std::string rest = Summary(process);
    EXPECT_EQ(process.Wait(5s), 0);
    EXPECT_NE(rest.find("[range-only]"), std::string::npos) << rest;
    EXPECT_NE(rest.find("crc answers 1 (range ignored 0, late 0), crc ranges refused 1"),
              std::string::npos)
        << rest;
  }
}

TEST(SimProgram, StrictFramesRefuseATwelfthRecordAndTheSummaryCountsIt) {
  CSimProcess process({"--port", "0", "--strict-frames"});
  const uint16_t port = ListeningPort(process);
  ASSERT_NE(port, 0);
  CSimTestClient client;
  // Each record takes six bytes: length, two of address, type, one data byte and checksum. Twelve
  // make 72, and the command byte brings the body to the 73 the summary reports; the CRC is not
  // counted.
  Bytes twelve;
  for (uint16_t i = 0; i < 12; ++i) {
    const Bytes r = test::Data(i, {0x42});
    twelve.insert(twelve.end(), r.begin(), r.end());
  }
  client.SendCommand(port, CMD_PROGRAM, twelve);
  EXPECT_FALSE(client.ReceiveReply(300ms).has_value());
  process.Signal(SIGTERM);
  const std::string rest = Summary(process);
  EXPECT_EQ(process.Wait(5s), 0);
  EXPECT_NE(rest.find("body of 73 bytes, 12 records: beyond the frame limits"), std::string::npos)
      << rest;
  EXPECT_NE(rest.find("oversized frames 1 (refused 1), largest body 73 bytes, most records 12"),
            std::string::npos)
      << rest;
}

TEST(SimProgram, ASlowDeviceAnswersACrcAfterItsTimePerKib) {
  CSimProcess process({"--port", "0", "--crc-ms-per-kib", "2", "--write-ms", "0.5"});
  const uint16_t port = ListeningPort(process);
  ASSERT_NE(port, 0);
  CSimTestClient client;
  // Start 0x9D000000 and length 0x00019000, which is 102400 bytes. At 2 ms per KiB that makes 200
  // ms.
  Bytes request = {0x00, 0x00, 0x00, 0x9D, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00};  // 100 KiB
  const auto t0 = std::chrono::steady_clock::now();
  const auto reply = client.Exchange(port, CMD_READ_CRC, request, 5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(reply.has_value());
  EXPECT_GE(took, 200ms);
  // The 1500 ms on top leaves room for a loaded machine. The lower bound needs no such slack, as
  // the answer must not come early.
  EXPECT_LT(took, 200ms + 1500ms);
  const auto line = process.ReadLine(3s);
  ASSERT_TRUE(line.has_value());
  // The event line gives the computed delay, free of scheduling noise, and shows that --write-ms
  // adds nothing to a CRC request.
  EXPECT_NE(line->find("busy 200.0 ms"), std::string::npos) << *line;
}

TEST(SimProgram, ExitsWith69WhenThePortIsTaken) {
  CSimProcess first({"--port", "0", "--quiet"});
  const uint16_t port = ListeningPort(first);
  ASSERT_NE(port, 0);
  // The first process must still be alive here to hold the port; it stays so until its destructor
  // runs at the end of the test. 69 is EX_UNAVAILABLE of sysexits.h, distinct from the 64 for bad
  // options.
  EXPECT_EQ(test::RunSim({"--port", std::to_string(port)}), 69);
}

}  // namespace
}  // namespace velmar::sim
