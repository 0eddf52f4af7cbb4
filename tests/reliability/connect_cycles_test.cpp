// Connect and Disconnect through the workflow controller against the simulator, many times:
// every cycle reaches the device, and afterwards the process holds no more descriptors than
// before (leaks of memory show under the address sanitizer's leak check).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "link/udp_link.h"
#include "tests/reliability/reliability_support.h"
#include "tools/sim/bootloader_sim.h"
#include "upgrade/queued_sink.h"
#include "workflow/upgrade_workflow.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;

// Stands in for the window: it remembers the enabled flags the workflow sets, so the test can read
// them back, and drops logs and progress.
class ControlsView final : public IWorkflowView {
 public:
  explicit ControlsView(uint16_t port) : port_(port) {}
  void ReadControls() override {}
  uint32_t AddressValue() override { return 0x7F000001; }
  uint32_t PortValue() override { return port_; }
  void AppendLog(std::string_view) override {}
  void ClearLog() override {}
  void EnableControl(Control control, bool enabled) override {
    enabled_[static_cast<int>(control)] = enabled;
  }
  bool IsControlEnabled(Control control) override { return enabled_[static_cast<int>(control)]; }
  void SetConnectLabel(std::string_view) override {}
  void SetProgress(uint32_t, uint16_t) override {}
  void StartProgressTimer(int, int) override {}

 private:
  uint16_t port_;
  // Indexed by the numeric value of Control, so a control numbered 3 or more needs a larger array.
  bool enabled_[3] = {true, false, true};
};

// ADD_FAILURE marks the test failed without leaving it, so the cycle still runs on after a link
// error.
class FailingReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view) override { ADD_FAILURE() << text; }
};

int CyclesFromEnvironment(int fallback) {
  const char* text = std::getenv("VELMAR_CONNECT_CYCLES");
  return text != nullptr ? std::atoi(text) : fallback;
}

TEST(ConnectCycles, RepeatedConnectAndDisconnectLeaveNoDescriptorBehind) {
  sim::SimOptions options;
  options.port = 0;
  sim::CBootloaderSim device(options);
  ASSERT_TRUE(device.Start());
  // Taken once the simulator runs, so its own descriptors are in both sets; it must stay running
  // until the second count.
  const auto descriptorsBefore = OpenDescriptors();
  const int cycles = CyclesFromEnvironment(10);
  {
    // The inner scope destroys workflow, sink, engine and link before descriptors are counted
    // again.
    FailingReporter reporter;
    CUdpLink link(reporter);
    CLoaderEngine engine(ReleaseTable(), SystemClock(), link);
    ControlsView view(device.Port());
    CQueuedSink sink;
    CUpgradeWorkflow workflow(view, engine, sink);
    workflow.ResetFlags();
    for (int i = 0; i < cycles; ++i) {
      SCOPED_TRACE(i);
      workflow.OnConnect();
      ASSERT_TRUE(engine.HasWorker());
      // The deadline is an absolute time on the engine's clock, five seconds ahead.
      auto n = sink.PopUntilMs(SystemClock().NowMs() + 5000);
      ASSERT_TRUE(n.has_value()) << "no version reply";
      ASSERT_TRUE(n->reply);
      ASSERT_EQ(n->code, CMD_GET_VERSION);
      // The sink only queues the reply; the test passes it on itself before checking that the
      // workflow is connected.
      workflow.OnLoaderReply(n->code, n->copy);
      ASSERT_TRUE(workflow.Connected());
      ASSERT_TRUE(view.IsControlEnabled(IWorkflowView::Control::Upgrade));
      workflow.OnConnect();  // Disconnect: stops the worker, closes the link
      ASSERT_FALSE(workflow.Connected());
      ASSERT_FALSE(engine.HasWorker());
      ASSERT_FALSE(engine.IsLinkOpen());
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  // Exactly one version frame per cycle: with the default of 10 cycles, a single resend would make
  // 11 and fail.
  EXPECT_EQ(device.Stats().framesByCommand[CMD_GET_VERSION], static_cast<uint64_t>(cycles));
}

}  // namespace
}  // namespace velmar
