// The workflow controller's state table: each event's log lines, flags, controls and the
// command it leaves staged. The engine runs its worker over a scripted transport that never
// answers; replies are handed to the controller by the test, as the window's queue would.
#include "workflow/upgrade_workflow.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine_fakes.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar::test {
namespace {

using Control = IWorkflowView::Control;
using Lines = std::vector<std::string>;

// Stands in for the window with plain fields. A test sets address and port before an event, and
// what the controller calls back with is stored for comparison. IsControlEnabled answers from the
// same array that EnableControl writes, so the controller sees its own earlier changes.
class RecordingView final : public IWorkflowView {
 public:
  void ReadControls() override { ++reads; }
  uint32_t AddressValue() override { return address; }
  uint32_t PortValue() override { return port; }
  void AppendLog(std::string_view line) override { log.emplace_back(line); }
  void ClearLog() override { log.clear(); }
  // The enumerator's value is the index, so a further control needs a longer array and a matching
  // start-up value.
  void EnableControl(Control c, bool on) override { enabled[static_cast<int>(c)] = on; }
  bool IsControlEnabled(Control c) override { return enabled[static_cast<int>(c)]; }
  void SetConnectLabel(std::string_view label) override { connectLabel = label; }
  void SetProgress(uint32_t pos, uint16_t max) override { progress = {pos, max}; }
  // Nothing is started here; a test that wants a tick calls OnProgressTimer itself.
  void StartProgressTimer(int id, int periodMs) override { timer = {id, periodMs}; }
  void ShowResult(const UpgradeResult& result) override { results.push_back(result); }

  bool Enabled(Control c) const { return enabled[static_cast<int>(c)]; }

  uint32_t address = 0x7F000001;  // 127.0.0.1: nothing here may reach a real network
  uint32_t port = 6234;
  Lines log;
  bool enabled[3] = {true, false, true};  // start-up: Connect on, Upgrade off, address on
  std::string connectLabel = "Connect";
  std::pair<uint32_t, uint16_t> progress{0, 0};
  // Id -1 means that no timer has been asked for yet.
  std::pair<int, int> timer{-1, 0};
  int reads = 0;
  // Results are appended rather than overwritten, so an attempt that reported twice shows up as a
  // size of 2.
  std::vector<UpgradeResult> results;
};

class WorkflowTest : public ::testing::Test {
 protected:
  WorkflowTest() { transport_.SetReceiveDelayMs(10); }

  // ASSERT_TRUE leaves only this helper when it fails. Connected and the test body that called it
  // still run on, so the first failure in the output is the one to read.
  void Connect() {
    workflow_.OnConnect();
    ASSERT_TRUE(engine_.IsLinkOpen());
  }
  // The first two reply bytes are the version, logged as 1.4; the other two do not show in the
  // expected log.
  void Connected() {
    Connect();
    workflow_.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0x12, 0x34});
  }
  // Up to the point where the image has been streamed.
  void Programmed() {
    // The CMD_PROGRAM reply is handed in by the test as the end of the stream, whatever the worker
    // has really sent by then. Afterwards the CRC request is staged and the device's CRC is still
    // to come.
    Connected();
    workflow_.OnUpgrade();
    workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
    workflow_.OnLoaderReply(CMD_PROGRAM, {0, 0});
  }
  // The real worker sends on its own time; wait (boundedly) until it has sent `count` in all.
  void WaitForSends(size_t count) {
    // A steady clock keeps the five seconds right even if the system time is changed. When they
    // run out, the assertion below fails with the count reached instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (transport_.Sent().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(transport_.Sent().size(), count);
  }
  // Puts the low byte first, as the controller expects it: 0x1234 becomes {0x34, 0x12, 0, 0}.
  Bytes CrcReply(uint16_t crc) { return {uint8_t(crc), uint8_t(crc >> 8), 0, 0}; }
  // Checks the total number of tries and not those left, because the worker is running and may
  // already have used one. The state is fetched once, so the four checks look at the same moment.
  void ExpectStaged(uint8_t code, uint16_t tries, uint16_t delayMs) {
    const auto s = engine_.State();
    EXPECT_EQ(s.currentCommand, code);
    EXPECT_EQ(s.totalTries, tries);
    EXPECT_EQ(s.delayMs, delayMs);
    EXPECT_GT(s.transmitLength, 0);
  }
  void ExpectControls(bool connect, bool upgrade, bool address, const std::string& label) {
    EXPECT_EQ(view_.Enabled(Control::Connect), connect);
    EXPECT_EQ(view_.Enabled(Control::Upgrade), upgrade);
    EXPECT_EQ(view_.Enabled(Control::Address), address);
    EXPECT_EQ(view_.connectLabel, label);
  }

  TestRows table_{{":020000041d00dd", Record(0x00, 0, {1, 2, 3, 4}), ":00000001FF"}};
  FakeTransport transport_;
  RecordingSink sink_;
  QuickStopClock clock_;
  CLoaderEngine engine_{table_.Table(), clock_, transport_};
  RecordingView view_;
  CUpgradeWorkflow workflow_{view_, engine_, sink_};
};

// The log is seeded first, so the single line expected afterwards also proves that Connect clears
// the old text. An open link does not yet count as connected: Upgrade stays off until the device
// answers.
TEST_F(WorkflowTest, ConnectOpensTheLinkAsksForTheVersionAndStartsTheProgressTimer) {
  view_.log = {"greeting"};
  Connect();
  EXPECT_EQ(view_.log, Lines{"Waiting for Velmar to run in bootloader mode"});
  ExpectControls(true, false, true, "Connect");
  // 30 tries 200 ms apart give the device about 6 s to show up in bootloader mode.
  ExpectStaged(CMD_GET_VERSION, 30, 200);
  EXPECT_EQ(view_.timer, std::make_pair(2, 300));
  EXPECT_FALSE(workflow_.Connected());
  EXPECT_TRUE(engine_.HasWorker());
}

// The second reply carries another version, so its line cannot be mistaken for the first one. The
// count goes from 2 to 3, which shows that "Connected to Velmar" is not logged again.
TEST_F(WorkflowTest, FirstVersionReplyConnectsAndFurtherOnesOnlyAddALine) {
  Connected();
  EXPECT_EQ(view_.log, (Lines{"Connected to Velmar", "Velmar Bootloader Version: 1.4\r\n "}));
  ExpectControls(true, true, false, "Disconnect");
  EXPECT_TRUE(workflow_.Connected());

  workflow_.OnLoaderReply(CMD_GET_VERSION, {2, 5, 0, 0});
  EXPECT_EQ(view_.log.size(), 3u);
  EXPECT_EQ(view_.log.back(), "Velmar Bootloader Version: 2.5\r\n ");
}

// Both bytes of the first pair are above 127. Passed through a signed char they would print as -1
// and -128.
TEST_F(WorkflowTest, VersionBytesPrintAsUnsignedNumbers) {
  EXPECT_EQ(texts::VersionLine(0xFF, 0x80), "Velmar Bootloader Version: 255.128\r\n ");
  EXPECT_EQ(texts::VersionLine(0, 0), "Velmar Bootloader Version: 0.0\r\n ");
}

// Walks one upgrade from start to end. Each reply is answered by log lines and by staging the next
// command, so the checks after a reply describe the step that it opened.
TEST_F(WorkflowTest, UpgradeRunsEraseProgramVerifyStartAndDisconnect) {
  Connected();
  workflow_.OnUpgrade();
  EXPECT_EQ(view_.log.back(), "Programming Velmar with v2.0.1:");
  ExpectControls(true, false, false, "Disconnect");
  ExpectStaged(CMD_ERASE, 3, 5000);
  EXPECT_TRUE(workflow_.Upgrading());

  workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
  // Compares the tail of the log only, so earlier lines do not matter. Subtracting 2 from end()
  // needs at least two lines, which the steps above have written.
  EXPECT_EQ(Lines(view_.log.end() - 2, view_.log.end()),
            (Lines{"  Firmware Erased", "  Re-Programing Unit"}));
  ExpectControls(true, false, false, "Disconnect");  // Upgrade stays off while it runs
  ExpectStaged(CMD_PROGRAM, 3, 500);

  workflow_.OnLoaderReply(CMD_PROGRAM, {0, 0});
  EXPECT_EQ(view_.log.back(), "  Programming completed");
  ExpectControls(true, false, false, "Disconnect");
  ExpectStaged(CMD_READ_CRC, 3, 5000);

  // The engine's own image CRC is sent back as the device's, which is what makes the verification
  // succeed. This one reply leads through verification, start command and disconnect, hence three
  // log lines.
  workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(engine_.GetImageCrc()));
  EXPECT_EQ(Lines(view_.log.end() - 3, view_.log.end()),
            (Lines{"  Verification successfull", "  Unit Rebooting...", "Device disconnected."}));
  ExpectControls(true, false, true, "Connect");
  EXPECT_FALSE(workflow_.Connected());
  EXPECT_FALSE(workflow_.Upgrading());  // the disconnect ends the upgrade
  EXPECT_FALSE(engine_.HasWorker());
  EXPECT_FALSE(engine_.IsLinkOpen());
  // The start command went out once, although the worker was stopped right after staging it.
  const auto sent = transport_.Sent();
  ASSERT_FALSE(sent.empty());
  // The whole start frame: SOH, the run command 5, its two CRC bytes and EOT.
  EXPECT_EQ(sent.back(), (Bytes{0x01, 0x05, 0xA5, 0x50, 0x04}));
  // Counting equal frames catches a second start sent earlier in the run, which a look at the last
  // frame alone would miss.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), sent.back()), 1);
}

// Sends the right CRC with its bytes swapped and expects it to be refused.
TEST_F(WorkflowTest, DeviceCrcIsReadLowByteFirst) {
  Programmed();
  const uint16_t crc = engine_.GetImageCrc();
  // If both bytes were equal, as in 0x1212, swapping them would change nothing and the reply would
  // match. The test image must therefore have a CRC with two different bytes.
  ASSERT_NE(crc & 0xFF, crc >> 8);
  workflow_.OnLoaderReply(CMD_READ_CRC, {uint8_t(crc >> 8), uint8_t(crc), 0, 0});
  EXPECT_EQ(view_.log.back(), "    Please try again.");
}

TEST_F(WorkflowTest, CrcMismatchErasesAgainAndEndsTheUpgrade) {
  Programmed();
  // Flipping the lowest bit gives the smallest possible difference, so a comparison that looked at
  // the high byte only would be caught.
  workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(static_cast<uint16_t>(engine_.GetImageCrc() ^ 1)));
  EXPECT_EQ(Lines(view_.log.end() - 2, view_.log.end()),
            (Lines{"  Verification failed!", "    Please try again."}));
  // The 2000 ms spacing tells this erase from the one that opens an upgrade, which is staged with
  // 5000 ms.
  ExpectStaged(CMD_ERASE, 3, 2000);
  // The upgrade is over although an erase is still under way. That is why the erase answer below
  // does not start the stream, as it would during an upgrade.
  EXPECT_FALSE(workflow_.Upgrading());
  EXPECT_TRUE(workflow_.Connected());
  ExpectControls(true, true, false, "Disconnect");

  // The follow-up erase is answered: one line, nothing staged.
  const size_t lines = view_.log.size();
  workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
  EXPECT_EQ(view_.log.size(), lines + 1);
  EXPECT_EQ(view_.log.back(), "  Firmware Erased");
  // Had the answer opened the programming step, CMD_PROGRAM would be staged here.
  EXPECT_EQ(engine_.State().currentCommand, CMD_ERASE);
}

// The device never answered, so there is no connection to fall back to: the label stays "Connect"
// and the address can still be edited.
TEST_F(WorkflowTest, NoReplyToTheVersionRequestLeavesConnectUsable) {
  Connect();
  workflow_.OnLoaderNoReply(CMD_GET_VERSION);
  EXPECT_EQ(view_.log.back(), "No Response from the device. Operation failed");
  ExpectControls(true, false, true, "Connect");
  EXPECT_TRUE(engine_.HasWorker());  // the worker keeps running until the next Connect
}

TEST_F(WorkflowTest, NoReplyMidUpgradeRestoresTheButtonsAndEndsTheUpgrade) {
  // The three codes are all handed in right after OnUpgrade, while the erase is the staged
  // command. A missing answer therefore ends the upgrade whichever of these codes it names.
  for (uint8_t code : {CMD_ERASE, CMD_PROGRAM, CMD_READ_CRC}) {
    SCOPED_TRACE(code);
    view_.log.clear();
    // Connects in the first round only. The connection outlives a failed upgrade, so later rounds
    // press Upgrade on the same one.
    if (!workflow_.Connected()) Connected();
    workflow_.OnUpgrade();
    workflow_.OnLoaderNoReply(code);
    EXPECT_EQ(Lines(view_.log.end() - 2, view_.log.end()),
              (Lines{"No Response from the device. Operation failed",
                     "  The Velmar stays in bootloader mode: press Upgrade to try again."}));
    ExpectControls(true, true, false, "Disconnect");
    EXPECT_FALSE(workflow_.Upgrading());
  }
  // Nothing is logged for the start command, whose answer is never awaited.
  const size_t lines = view_.log.size();
  // The log length is compared because the last line would look the same if the text were logged
  // again.
  workflow_.OnLoaderNoReply(CMD_RUN_APP);
  EXPECT_EQ(view_.log.size(), lines);
}

TEST_F(WorkflowTest, DisconnectMidUpgradeStopsTheWorkerAndClosesTheLink) {
  Connected();
  workflow_.OnUpgrade();
  workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
  workflow_.OnConnect();
  EXPECT_EQ(Lines(view_.log.end() - 2, view_.log.end()),
            (Lines{"Device disconnected.", texts::kLeftUnfinished}));
  EXPECT_EQ(clock_.waitsMs_, std::vector<uint32_t>{1000}) << "the window's stop holds it 1 s";
  ExpectControls(true, false, true, "Connect");
  EXPECT_FALSE(workflow_.Upgrading());
  EXPECT_FALSE(engine_.HasWorker());
  EXPECT_FALSE(engine_.IsLinkOpen());

  // A new connection can start afterwards.
  Connect();
  EXPECT_EQ(view_.log, Lines{"Waiting for Velmar to run in bootloader mode"});
}

// After "Device disconnected." the log says what the Velmar is left with whenever an erase was
// sent and no CRC has matched since; a clean disconnect and a driver's Stop say nothing more.
TEST_F(WorkflowTest, DisconnectSaysWhatAnUnfinishedUpgradeLeftBehind) {
  const auto mismatch = [&] {
    workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(~engine_.GetImageCrc()));
  };
  struct Case {
    const char* what;
    std::function<void()> road;
    bool byStop;
    bool told;
  };
  const Case cases[] = {
      {"connected, no upgrade", [&] { Connected(); }, false, false},
      {"erase sent, unanswered yet",
       [&] {
         Connected();
         workflow_.OnUpgrade();
       },
       false, true},
      {"mid-stream",
       [&] {
         Connected();
         workflow_.OnUpgrade();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
       },
       false, true},
      {"CRC request under way", [&] { Programmed(); }, false, true},
      {"no answer mid-stream, then Disconnect",
       [&] {
         Connected();
         workflow_.OnUpgrade();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
         workflow_.OnLoaderNoReply(CMD_PROGRAM);
       },
       false, true},
      {"CRC mismatch, then Disconnect",
       [&] {
         Programmed();
         mismatch();
       },
       false, true},
      {"a second upgrade after a mismatch, verified",
       [&] {
         Programmed();
         mismatch();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
         workflow_.OnUpgrade();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
         workflow_.OnLoaderReply(CMD_PROGRAM, {0, 0});
         workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(engine_.GetImageCrc()));
         // The verified upgrade disconnects by itself; connect again to press Disconnect.
         Connected();
       },
       false, false},
      {"stopped mid-stream by the driver",
       [&] {
         Connected();
         workflow_.OnUpgrade();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    workflow_.Stop();
    workflow_.ResetFlags();
    c.road();
    view_.log.clear();
    if (c.byStop)
      workflow_.Stop();
    else
      workflow_.OnConnect();
    const Lines told = {"Device disconnected.", texts::kLeftUnfinished};
    EXPECT_EQ(view_.log, c.told ? told : Lines{"Device disconnected."});
    // Said once: a later Connect and Disconnect without an upgrade is a clean one.
    Connected();
    view_.log.clear();
    workflow_.OnConnect();
    EXPECT_EQ(view_.log, Lines{"Device disconnected."});
  }
}

// Before the device has answered, a second press is a fresh start and not a disconnect.
TEST_F(WorkflowTest, SecondConnectWhileWaitingStartsTheVersionRequestOver) {
  Connect();
  WaitForSends(2);  // 200 ms apart: a restart then shows as tries given back
  Connect();
  EXPECT_EQ(view_.log, Lines{"Waiting for Velmar to run in bootloader mode"});
  // Start values that cannot pass: if GetProgress left them alone, both checks below would fail.
  uint32_t pos = 99, max = 0;
  engine_.GetProgress(pos, max);
  EXPECT_EQ(max, 30u);
  // At least two sends were made before the second press, so without a restart the position would
  // be 2 or more.
  EXPECT_LE(pos, 1u);  // all 30 tries again (the new worker may have sent the first)
}

// Pressed again mid-stream, Upgrade would rewind the stream over flash it did not erase.
TEST_F(WorkflowTest, UpgradeStaysDisabledFromUpgradeUntilItsResult) {
  Connected();
  workflow_.OnUpgrade();
  // Inside this test the local struct hides the workflow's own Step enumeration.
  struct Step {
    const char* what;
    std::function<void()> event;
    bool upgradeAfter;
  };
  // The steps form one continuous run, each starting where the one before left the controller, so
  // their order cannot be changed. Stray version answers are placed inside the upgrade because a
  // version answer is what turns Upgrade on when connecting.
  const Step steps[] = {
      {"stray version answer while erasing",
       [&] {
         workflow_.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0, 0});
       },
       false},
      {"erase answer",
       [&] {
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
       },
       false},
      {"stray version answer while streaming",
       [&] {
         workflow_.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0, 0});
       },
       false},
      {"programming complete",
       [&] {
         workflow_.OnLoaderReply(CMD_PROGRAM, {0, 0});
       },
       false},
      {"verification failed",
       [&] { workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(~engine_.GetImageCrc())); }, true},
      {"version answer after the result",
       [&] {
         workflow_.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0, 0});
       },
       true},
      {"Upgrade again", [&] { workflow_.OnUpgrade(); }, false},
      {"no answer to the erase", [&] { workflow_.OnLoaderNoReply(CMD_ERASE); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.event();
    EXPECT_EQ(view_.Enabled(Control::Upgrade), step.upgradeAfter);
    // Connect has to stay on at every step, since it is the way to break off a running upgrade.
    EXPECT_TRUE(view_.Enabled(Control::Connect));
  }
  EXPECT_EQ(view_.log.back(), "  The Velmar stays in bootloader mode: press Upgrade to try again.");
}

// A device answer that is duplicated by the network, answers a resend late, or was already on
// its way when the user disconnected must not bring the connection back.
TEST_F(WorkflowTest, AnswersAfterADisconnectChangeNothing) {
  // Each case runs an upgrade up to the CRC request, ends the connection in one of two ways and
  // then delivers one late event.
  struct Case {
    const char* what;
    bool viaSuccess;  // the upgrade's own disconnect after a matching CRC, or the user's
    std::function<void()> late;
  };
  const Case cases[] = {
      {"duplicated CRC answer", true,
       [&] { workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(engine_.GetImageCrc())); }},
      {"CRC answer queued before Disconnect", false,
       [&] { workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(engine_.GetImageCrc())); }},
      {"wrong CRC answer", false,
       [&] { workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(~engine_.GetImageCrc())); }},
      {"version answer", true,
       [&] {
         workflow_.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0, 0});
       }},
      {"erase answer", false,
       [&] {
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
       }},
      {"end of the stream", false,
       [&] {
         workflow_.OnLoaderReply(CMD_PROGRAM, {0, 0});
       }},
      {"missing answer", false, [&] { workflow_.OnLoaderNoReply(CMD_READ_CRC); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_.log.clear();
    // Works in every round because the case before ended disconnected, so this connects anew.
    Programmed();
    if (c.viaSuccess)
      workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(engine_.GetImageCrc()));
    else
      workflow_.OnConnect();
    // If the connection were still up, the late event would be a normal one and the checks below
    // would prove nothing.
    ASSERT_FALSE(workflow_.Connected());
    const Lines before = view_.log;
    // Taken after the disconnect, when the worker is gone. With nothing sending any more, even the
    // tries left and the number of sends must stay exactly as they are.
    const auto staged = engine_.State();
    const size_t sent = transport_.Sent().size();

    c.late();
    EXPECT_EQ(view_.log, before);
    ExpectControls(true, false, true, "Connect");
    EXPECT_FALSE(workflow_.Connected());
    EXPECT_FALSE(engine_.IsLinkOpen());
    EXPECT_FALSE(engine_.HasWorker());
    EXPECT_EQ(engine_.State().currentCommand, staged.currentCommand);
    EXPECT_EQ(engine_.State().triesLeft, staged.triesLeft);
    EXPECT_EQ(transport_.Sent().size(), sent);
  }
}

TEST_F(WorkflowTest, AddressesNoDeviceCanHaveAreRefusedAtConnect) {
  // In order: all zeros, the broadcast address, two multicast addresses and one from the reserved
  // range above them.
  for (uint32_t address : {0x00000000u, 0xFFFFFFFFu, 0xE0000001u, 0xEFFFFFFAu, 0xF0000001u}) {
    SCOPED_TRACE(DottedAddress(address));
    view_.address = address;
    view_.log = {"greeting"};
    workflow_.OnConnect();
    // The earlier log text is cleared on a refusal too, so the explanation stands alone.
    EXPECT_EQ(view_.log, Lines{DottedAddress(address) +
                               " cannot be a Velmar's address: type the address the device "
                               "answers at."});
    EXPECT_FALSE(engine_.IsLinkOpen());
    EXPECT_FALSE(engine_.HasWorker());
    ExpectControls(true, false, true, "Connect");
  }
  // Checked once after the loop, as the transport keeps the sends of all rounds.
  EXPECT_TRUE(transport_.Sent().empty());
}

// Probes both edges of the allowed range. The address is a number with the first octet in its top
// byte, so 0xDFFFFFFF passes and the next value, 0xE0000000, does not.
TEST(DeviceAddressTest, OnlyUnicastAddressesCanBeADevice) {
  EXPECT_TRUE(CanBeDeviceAddress(0x7F000001));  // 127.0.0.1
  EXPECT_TRUE(CanBeDeviceAddress(0x01000000));
  EXPECT_TRUE(CanBeDeviceAddress(0xDFFFFFFF));  // 223.255.255.255, the last unicast one
  EXPECT_FALSE(CanBeDeviceAddress(0xE0000000));
  EXPECT_FALSE(CanBeDeviceAddress(0xEFFFFFFF));
  EXPECT_FALSE(CanBeDeviceAddress(0xF0000000));
  EXPECT_EQ(DottedAddress(0xC0A80103), "192.168.1.3");
  // Octets are printed without padding, and an address that the check would refuse can still be
  // formatted, as the refusal message needs.
  EXPECT_EQ(DottedAddress(0x00FF0A7F), "0.255.10.127");
}

TEST_F(WorkflowTest, ReplyWithAnUnknownCodeChangesNothing) {
  Connected();
  const Lines before = view_.log;
  // 9 lies above CMD_RUN_APP, which is 5. The run command is a known code, but a reply to it is
  // ignored just the same.
  workflow_.OnLoaderReply(9, {0, 0});
  workflow_.OnLoaderReply(CMD_RUN_APP, {0, 0});
  EXPECT_EQ(view_.log, before);
  ExpectControls(true, true, false, "Disconnect");
}

// Each attempt tells its view once how it ended and where; the command line's exit code and
// report come from this alone.
TEST_F(WorkflowTest, EachAttemptReportsItsOutcomeAndStepOnce) {
  // The complement is computed as an int and cut to 16 bits by the parameter: 0x1234 becomes
  // 0xEDCB. Every bit differs, so it cannot match the image.
  const auto mismatch = [&] {
    workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(~engine_.GetImageCrc()));
  };
  struct Case {
    const char* what;
    // Takes the controller from a stopped state to the end of one attempt.
    std::function<void()> road;
    Outcome outcome;
    Step step;
  };
  const Case cases[] = {
      {"verified",
       [&] {
         // A matching CRC moves on to starting the application before the result is told, so the
         // step reported with success is Starting and not Verifying.
         Programmed();
         workflow_.OnLoaderReply(CMD_READ_CRC, CrcReply(engine_.GetImageCrc()));
       },
       Outcome::Verified, Step::Starting},
      {"no answer to the version request",
       [&] {
         Connect();
         workflow_.OnLoaderNoReply(CMD_GET_VERSION);
       },
       Outcome::NoResponse, Step::Connecting},
      {"no answer to the erase",
       [&] {
         Connected();
         workflow_.OnUpgrade();
         workflow_.OnLoaderNoReply(CMD_ERASE);
       },
       Outcome::NoResponse, Step::Erasing},
      {"no answer mid-stream",
       [&] {
         Connected();
         workflow_.OnUpgrade();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
         workflow_.OnLoaderNoReply(CMD_PROGRAM);
       },
       Outcome::NoResponse, Step::Programming},
      {"no answer to the CRC request",
       [&] {
         Programmed();
         workflow_.OnLoaderNoReply(CMD_READ_CRC);
       },
       Outcome::NoResponse, Step::Verifying},
      {"mismatch, then the erase answered",
       [&] {
         Programmed();
         mismatch();
         // The outcome is already settled here, but it is held back until the erase that follows
         // has ended. Whether that erase is answered makes no difference to the result, as this
         // case and the next one show.
         EXPECT_TRUE(view_.results.empty()) << "told before the erase that follows ended";
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
       },
       Outcome::VerificationFailed, Step::Verifying},
      {"mismatch, then the erase unanswered",
       [&] {
         Programmed();
         mismatch();
         workflow_.OnLoaderNoReply(CMD_ERASE);
       },
       Outcome::VerificationFailed, Step::Verifying},
      {"Disconnect mid-stream",
       [&] {
         Connected();
         workflow_.OnUpgrade();
         workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
         workflow_.OnConnect();
       },
       Outcome::Interrupted, Step::Programming},
      {"stopped while waiting for the device",
       [&] {
         Connect();
         workflow_.Stop();
       },
       Outcome::Interrupted, Step::Connecting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stop comes before the results are cleared, so that anything it reports for the previous case
    // is not counted for this one.
    workflow_.Stop();
    workflow_.ResetFlags();
    view_.results.clear();
    c.road();
    // Whatever follows the end tells nothing more.
    workflow_.OnLoaderNoReply(CMD_READ_CRC);
    // The stray event above and this stop are both able to end an attempt that is still open. With
    // the attempt over, either one reporting again would make the size 2.
    workflow_.Stop();
    // Has to be an ASSERT, because the next lines read element 0.
    ASSERT_EQ(view_.results.size(), 1u);
    EXPECT_EQ(view_.results[0].outcome, c.outcome);
    // Compared as text, so a failure prints the step's name. The std::string makes it a comparison
    // of contents.
    EXPECT_EQ(StepName(view_.results[0].step), std::string(StepName(c.step)));
    EXPECT_EQ(workflow_.CurrentStep(), Step::Idle);
  }
}

// Answers carry no sequence number: a duplicated, late or garbled erase, end-of-stream or CRC
// answer outside the step that awaits it must neither restart the stream nor pass for a
// verification.
TEST_F(WorkflowTest, AnswersOutsideTheStepThatAwaitsThemChangeNothing) {
  const auto toConnecting = [&] { Connect(); };
  // Each of these builds on the one before, so a case can stop in exactly the step it wants to
  // disturb.
  const auto toErasing = [&] {
    Connected();
    workflow_.OnUpgrade();
  };
  const auto toProgramming = [&] {
    toErasing();
    workflow_.OnLoaderReply(CMD_ERASE, {0, 0});
  };
  const auto toVerifying = [&] { Programmed(); };
  struct Case {
    const char* what;
    std::function<void()> reach;
    uint8_t code;
    // Has a meaning only for CMD_READ_CRC; the other codes carry two zero bytes.
    bool crcMatches;
  };
  const Case cases[] = {
      {"matching CRC while waiting for the device", toConnecting, CMD_READ_CRC, true},
      {"erase answer while waiting for the device", toConnecting, CMD_ERASE, false},
      {"matching CRC while erasing", toErasing, CMD_READ_CRC, true},
      {"end of stream while erasing", toErasing, CMD_PROGRAM, false},
      {"second erase answer while streaming", toProgramming, CMD_ERASE, false},
      {"wrong CRC while streaming", toProgramming, CMD_READ_CRC, false},
      {"matching CRC while streaming", toProgramming, CMD_READ_CRC, true},
      {"second end of stream while verifying", toVerifying, CMD_PROGRAM, false},
      {"erase answer while verifying", toVerifying, CMD_ERASE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    workflow_.Stop();
    workflow_.ResetFlags();
    view_.log.clear();
    view_.results.clear();
    c.reach();
    // Everything compared below is recorded after the step is reached and before the stray answer,
    // so the differences can come from that answer alone.
    const Step step = workflow_.CurrentStep();
    const Lines before = view_.log;
    const auto staged = engine_.State();
    const uint16_t crc = c.crcMatches ? engine_.GetImageCrc() : ~engine_.GetImageCrc();
    workflow_.OnLoaderReply(c.code, c.code == CMD_READ_CRC ? CrcReply(crc) : Bytes{0, 0});
    EXPECT_EQ(view_.log, before);
    EXPECT_EQ(workflow_.CurrentStep(), step);
    // The tries left are not compared here. The worker is still running and may send between the
    // two readings.
    EXPECT_EQ(engine_.State().currentCommand, staged.currentCommand);
    EXPECT_EQ(engine_.State().totalTries, staged.totalTries);
    // Above all, a matching CRC that arrives too early must not be reported as a verified upgrade.
    EXPECT_TRUE(view_.results.empty());
  }
}

// A PC that is not on the device's network sends nothing at all; the log says so instead of
// leaving the person to guess.
TEST_F(WorkflowTest, NoResponseNamesTheCauseWhenNoSendGotOut) {
  struct Case {
    const char* what;
    SendError first;  // the first tries' results
    bool named;
  };
  const Case cases[] = {
      {"network unreachable", SendError::NetworkUnreachable, true},
      {"host unreachable", SendError::HostUnreachable, true},
      {"not permitted", SendError::NotPermitted, true},
      {"another failure", SendError::Other, false},
      {"sent", SendError::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's worker is stopped before the script changes, so it cannot use up results
    // meant for this one.
    workflow_.Stop();
    workflow_.ResetFlags();
    transport_.ClearScript();
    // One result for each of the 30 tries, so the script does not run out however many the worker
    // makes.
    for (int i = 0; i < 30; ++i) transport_.ScriptSends({c.first});
    // The transport counts sends over all cases, so the wait below is relative to this number.
    const size_t sent = transport_.Sent().size();
    Connect();
    // Two tries made (200 ms apart), all as scripted; then the tries are declared spent.
    WaitForSends(sent + 2);
    // Declaring the tries spent by hand saves waiting for all 30, about 6 s in each case.
    workflow_.OnLoaderNoReply(CMD_GET_VERSION);
    Lines expected{"Waiting for Velmar to run in bootloader mode",
                   "No Response from the device. Operation failed"};
    // Only errors that mean the PC has no way to the device add this line. Another failure, or a
    // request that went out unanswered, leaves the plain message.
    if (c.named)
      expected.push_back("  This PC cannot reach 127.0.0.1: is it on the Velmar's network?");
    EXPECT_EQ(view_.log, expected);
  }
}

// The step is back to Idle once the device has answered, so the disconnect has no attempt to
// report as interrupted.
TEST_F(WorkflowTest, ConnectingAndDisconnectingWithoutAnUpgradeReportNothing) {
  Connected();
  EXPECT_EQ(workflow_.CurrentStep(), Step::Idle);
  workflow_.OnConnect();
  EXPECT_TRUE(view_.results.empty());
}

TEST_F(WorkflowTest, ProgressTimerShowsTheEnginesPairOnlyForItsOwnId) {
  Connect();
  // A pair the engine would not give at this point, so an update by the wrong timer id shows.
  view_.progress = {7, 7};
  workflow_.OnProgressTimer(1);
  EXPECT_EQ(view_.progress, std::make_pair(7u, uint16_t{7}));
  workflow_.OnProgressTimer(2);
  // 30 is the number of tries of the version request. The position is left out because the worker
  // may have sent some already.
  EXPECT_EQ(view_.progress.second, 30);
}

}  // namespace
}  // namespace velmar::test
