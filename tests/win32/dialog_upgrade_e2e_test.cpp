// The Win32 window upgrading a simulated bootloader over loopback, driven through its controls'
// messages the way a click drives them, with the release's record table. The log must read
// line for line as the Qt window's does for the same run.
#include <windows.h>
// Needs windows.h first.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "link/commands.h"
#include "res/resource_ids.h"
#include "tests/support/release_judge.h"
#include "tests/support/test_support.h"
#include "tests/support/window_logs.h"
#include "tests/win32/win32_test_support.h"
#include "tools/sim/bootloader_sim.h"
#include "win32/code_page.h"
#include "win32/quorlin_dlg.h"
#include "workflow/log_texts.h"

namespace velmar::win32 {
namespace {

using test::PumpUntil;
using test::TextOf;

constexpr DWORD kLoopback = 0x7F000001;  // 127.0.0.1
constexpr int kReplyBoundMs = 30000;
constexpr int kUpgradeBoundMs = 120000;
constexpr int kReleaseRecords = 26430;  // rows of the release's table: the bar's range

using velmar::test::Joined;
using velmar::test::kConnectedLines;

class Win32UpgradeEndToEnd : public ::testing::Test {
 protected:
  // Starts the simulator, points the window at it and clicks Connect; false if the window
  // would have talked to anything but the simulator, or the simulator did not start.
  bool StartAndConnect(sim::SimOptions options) {
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    device_ = std::make_unique<sim::CBootloaderSim>(options);
    if (!device_->Start() || device_->Port() == 0) return false;
    if (!dlg_.Create()) return false;
    SendMessageW(Item(IDC_IPADDRESS), IPM_SETADDRESS, 0, kLoopback);
    SetDlgItemInt(Dlg(), IDC_UDP_PORT, device_->Port(), FALSE);
    // Nothing clicks Connect unless the window reads back the simulator's address and port.
    dlg_.ReadControls();
    if (dlg_.AddressValue() != kLoopback || dlg_.PortValue() != device_->Port()) return false;
    Click(IDC_CONNECT);
    return PumpUntil(
        Dlg(), [this] { return dlg_.Workflow().Connected(); }, kReplyBoundMs);
  }
  HWND Dlg() const { return dlg_.Window(); }
  HWND Item(int id) const { return GetDlgItem(Dlg(), id); }
  void Click(int id) { SendMessageW(Item(id), BM_CLICK, 0, 0); }
  // The log as the box shows it, back in the program's code page.
  std::string Shown() const { return Narrow(TextOf(Item(IDC_STATUS))); }
  bool ShownEndsWith(const std::string& tail) const { return Shown().ends_with(tail); }

  // Declared first so the window, and with it the engine's worker, goes before the device.
  std::unique_ptr<sim::CBootloaderSim> device_;
  CQuorlinDlg dlg_{ReleaseTable()};
};

TEST_F(Win32UpgradeEndToEnd, ConnectAndUpgradeLeaveTheReleaseInFlashAndStartTheApplication) {
  ASSERT_TRUE(StartAndConnect({}));
  EXPECT_EQ(Shown(), Joined(kConnectedLines));
  EXPECT_EQ(TextOf(Item(IDC_CONNECT)), L"Disconnect");
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_CONNECT)));
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPGRADE)));
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_IPADDRESS)));

  Click(IDC_UPGRADE);
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPGRADE))) << "no second upgrade before the erase";
  EXPECT_TRUE(dlg_.Workflow().Upgrading());

  // Programming: Upgrade stays off until the result, and the bar counts records.
  ASSERT_TRUE(PumpUntil(
      Dlg(), [this] { return ShownEndsWith("  Re-Programing Unit\r\n"); }, kReplyBoundMs))
      << Shown();
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPGRADE)));
  const HWND bar = Item(IDC_PROGRESS);
  auto maximum = [bar] { return SendMessageW(bar, PBM_GETRANGE, FALSE, 0); };
  auto position = [bar] { return SendMessageW(bar, PBM_GETPOS, 0, 0); };
  const bool partlyFilled = PumpUntil(
      Dlg(),
      [&] {
        return maximum() == kReleaseRecords && position() > 0 && position() < kReleaseRecords;
      },
      kReplyBoundMs);
  EXPECT_TRUE(partlyFilled) << "bar " << position() << " of " << maximum();
  EXPECT_EQ(static_cast<uint32_t>(maximum()), CImageReader(ReleaseTable()).RowCount());

  ASSERT_TRUE(PumpUntil(
      Dlg(), [this] { return ShownEndsWith("Device disconnected.\r\n"); }, kUpgradeBoundMs))
      << Shown();
  const std::vector<std::string> expected = velmar::test::VerifiedUpgradeLines();
  EXPECT_EQ(Shown(), Joined(expected));
  EXPECT_EQ(dlg_.LogText(), Joined(expected));
  EXPECT_EQ(TextOf(Item(IDC_CONNECT)), L"Connect");
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_CONNECT)));
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPGRADE)));
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_IPADDRESS)));
  EXPECT_FALSE(dlg_.Workflow().Connected());

  ASSERT_TRUE(device_->WaitForAppStarted(std::chrono::seconds(10)));
  EXPECT_EQ(velmar::test::WholeReleaseHeld(*device_), "");
}

TEST_F(Win32UpgradeEndToEnd, AWrongCrcFailsVerificationErasesAgainAndStartsNothing) {
  sim::SimOptions options;
  options.wrongCrc = true;
  ASSERT_TRUE(StartAndConnect(options));
  Click(IDC_UPGRADE);

  // After the failure the window erases the half-trusted firmware once more.
  const std::vector<std::string> expected = velmar::test::FailedVerificationLines();
  ASSERT_TRUE(PumpUntil(
      Dlg(), [&] { return Shown().size() >= Joined(expected).size(); }, kUpgradeBoundMs))
      << Shown();
  EXPECT_EQ(Shown(), Joined(expected));
  EXPECT_FALSE(dlg_.Workflow().Upgrading());
  EXPECT_TRUE(dlg_.Workflow().Connected()) << "still connected, ready to try again";
  EXPECT_EQ(TextOf(Item(IDC_CONNECT)), L"Disconnect");
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPGRADE)));

  EXPECT_FALSE(device_->WaitForAppStarted(std::chrono::milliseconds(500)));
  const sim::SimStats stats = device_->Stats();
  EXPECT_EQ(stats.runAppCount, 0u);
  EXPECT_EQ(stats.framesByCommand[CMD_ERASE], 2u);
  EXPECT_EQ(stats.faults.wrongCrc, 1u);
  EXPECT_TRUE(velmar::test::ErasedAndNotStarted(*device_)) << "erased again";

  // The erase left the Velmar without firmware: the log says so after the disconnect.
  Click(IDC_CONNECT);
  EXPECT_TRUE(
      ShownEndsWith("Device disconnected.\r\n" + std::string(texts::kLeftUnfinished) + "\r\n"));
  EXPECT_EQ(device_->Stats().runAppCount, 0u);
}

}  // namespace
}  // namespace velmar::win32
