// Drives the upgrade workflow with arbitrary notifications, as a device or a late, duplicated
// or damaged reply could cause them: reply copies of 2 to 251 bytes for every code, no-reply
// reports and button presses. The application may be started only right after a reply whose
// CRC equals the image's, and the Upgrade button never stays enabled without a connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/record_table.h"
#include "workflow/upgrade_workflow.h"

namespace {

using namespace velmar;
using Control = IWorkflowView::Control;

void Require(bool condition) {
  if (!condition) std::abort();
}

class FakeView final : public IWorkflowView {
 public:
  void ReadControls() override {}
  uint32_t AddressValue() override { return 0x7F000001; }
  uint32_t PortValue() override { return 9; }
  void AppendLog(std::string_view line) override {
    if (line == "  Unit Rebooting...") ++reboots;
    if (line == "  Verification failed!") ++failures;
  }
  void ClearLog() override {}
  void EnableControl(Control control, bool enabled) override {
    enabled_[static_cast<int>(control)] = enabled;
  }
  bool IsControlEnabled(Control control) override { return enabled_[static_cast<int>(control)]; }
  void SetConnectLabel(std::string_view) override {}
  void SetProgress(uint32_t position, uint16_t maximum) override {
    Require(position <= maximum || maximum == 0);
  }
  void StartProgressTimer(int, int) override {}

  int reboots = 0;
  int failures = 0;

 private:
  bool enabled_[3] = {true, false, true};
};

class NullTransport final : public ITransport {
 public:
  bool Open(uint16_t, uint32_t) override { return open_ = true; }
  bool IsOpen() override { return open_; }
  uint32_t ReceiveTimeoutMs() const override { return 10; }  // the UDP link's
  void Close() override { open_ = false; }
  uint16_t Receive(uint8_t*, uint16_t) override { return 0; }
  SendError Send(const uint8_t*, uint16_t) override { return SendError::None; }

 private:
  bool open_ = false;
};

class NullSink final : public ILoaderSink {
 public:
  void PostReply(uint8_t, std::vector<uint8_t>) override {}
  void PostNoReply(uint8_t) override {}
};

class FixedClock final : public IClock {
 public:
  uint64_t NowMs() override { return 1000; }
  void SleepMs(uint32_t) override {}
};

// A small image of two program frames across a 64 KiB boundary: the workflow's reply handling
// does not depend on the image's size, and the release's would make every CRC reply and every
// Upgrade press cost a pass over 471,800 bytes.
const RecordRow kRows[] = {
    ":020000041D00DD",
    ":100100007942BDF22106F0847762F0F3CB4D764D53",
    ":10011000C7072051159A0F89F2C6DACAE344BB31EA",
    ":100120001245FD6F84DF9AD7C5B3D076AC0E8F53DE",
    ":10013000A7356C88913F20F6F72DB022D24D0A9654",
    ":10014000DAD43C1617C1A98E78129E0327371065A2",
    ":10015000D095864F15ADA0B846C1C0EBC5348ADC3A",
    ":10016000799ADF849BAD05D4A10AC0441EAAEEB4DF",
    ":10017000B48EFA0B1F0ABD80E998A35ABA5EA0BDDF",
    ":100180008799C1350D439E71897AA75FDE3134A40A",
    ":10019000AA72E05628AC6FE68A733D1161A15D8EAC",
    ":1001A000AE2BB042D7958AEDB1D594D6D112D34FAC",
    ":1001B0006602F4DE7110E993AE7422923D7D171150",
    ":1001C00065DC1906F63D57997A0AD31B3AAE408191",
    ":08FFF800F41FB471653E3D5792",
    ":020000041D01DC",
    ":0C0000007A8C4103F9CC198A7F89D81A48",
    ":00000001FF",
};
const RecordTable kTable{kRows, sizeof kRows / sizeof kRows[0]};

uint16_t ImageCrc() {
  static const uint16_t crc = [] {
    FixedClock clock;
    NullTransport transport;
    CLoaderEngine engine(kTable, clock, transport);
    return engine.GetImageCrc();
  }();
  return crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FixedClock clock;
  NullTransport transport;
  NullSink sink;
  FakeView view;
  CLoaderEngine engine(kTable, clock, transport);
  CUpgradeWorkflow workflow(view, engine, sink);
  workflow.ResetFlags();
  const uint16_t imageCrc = ImageCrc();
  // Each CRC reply and each Upgrade press still clears the reader's 5 MiB image window, which
  // is slow under the sanitizers; a few per input reach every branch.
  int crcRepliesLeft = 4;
  int upgradesLeft = 4;

  for (int events = 0; events < 64 && in.remaining_bytes() > 0; ++events) {
    const int rebootsBefore = view.reboots;
    const int failuresBefore = view.failures;
    bool crcMatches = false;
    bool crcReply = false;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        // Upgrade is a button: it can be pressed only while enabled.
        if (view.IsControlEnabled(Control::Upgrade) && upgradesLeft-- > 0) workflow.OnUpgrade();
        break;
      case 1:
      case 2: {
        const bool useImageCrc = in.ConsumeBool();
        const uint8_t code = in.ConsumeIntegral<uint8_t>();
        std::vector<uint8_t> copy = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(2, 251));
        copy.resize(std::max<size_t>(copy.size(), 2));
        if (useImageCrc) {
          copy[0] = static_cast<uint8_t>(imageCrc & 0xFF);
          copy[1] = static_cast<uint8_t>(imageCrc >> 8);
        }
        crcReply = code == CMD_READ_CRC;
        crcMatches = crcReply && (copy[0] | copy[1] << 8) == imageCrc;
        // A reply arrives only over an open connection; a matching CRC while upgrading and
        // not connected would make the controller open a real link, which no reply can cause.
        if (crcMatches && workflow.Upgrading() && !workflow.Connected()) break;
        if (crcReply && crcRepliesLeft-- <= 0) break;
        workflow.OnLoaderReply(code, copy);
        break;
      }
      case 3:
        workflow.OnLoaderNoReply(in.ConsumeIntegral<uint8_t>());
        break;
      default:
        workflow.OnProgressTimer(in.ConsumeIntegralInRange(0, 3));
        break;
    }
    if (view.reboots != rebootsBefore) {
      Require(crcMatches);
      Require(engine.State().currentCommand == CMD_RUN_APP);
      Require(!workflow.Connected());
    }
    if (view.failures != failuresBefore) {
      Require(crcReply && !crcMatches);
      Require(engine.State().currentCommand == CMD_ERASE);
    }
    if (!workflow.Connected()) Require(!view.IsControlEnabled(Control::Upgrade));
    Require(!engine.IsLinkOpen());
  }
  return 0;
}
