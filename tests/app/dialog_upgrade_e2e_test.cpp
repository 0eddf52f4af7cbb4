// The main window upgrading a simulated bootloader over loopback, driven through its buttons
// the way a user drives it, with the release's record table.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include "app/ip_address_edit.h"
#include "app/quorlin_dlg.h"
#include "image/image_reader.h"
#include "link/commands.h"
#include "tests/app/gui_test_support.h"
#include "tests/support/release_judge.h"
#include "tests/support/test_support.h"
#include "tests/support/window_logs.h"
#include "tools/sim/bootloader_sim.h"
#include "workflow/log_texts.h"

namespace velmar {
namespace {

using test::ProcessUntil;
using Control = IWorkflowView::Control;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr int kReplyBoundMs = 30000;
constexpr int kUpgradeBoundMs = 120000;
constexpr int kReleaseRecords = 26430;  // rows of the release's table: the bar's range

using test::Joined;
using test::kConnectedLines;

// Saves a picture of the window into the build tree; the path, or empty on failure.
QString SavePicture(QWidget& window, const char* name) {
  const QDir dir(QStringLiteral(VELMAR_SCREENSHOT_DIR));
  if (!dir.mkpath(QStringLiteral("."))) return {};
  const QString path = dir.filePath(QString::fromLatin1(name));
  return window.grab().save(path) ? path : QString();
}

class DialogUpgradeEndToEnd : public ::testing::Test {
 protected:
  // Starts the simulator, points the window at it and presses Connect; false if the window
  // would have talked to anything but the simulator, or the simulator did not start.
  bool StartAndConnect(sim::SimOptions options) {
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    device_ = std::make_unique<sim::CBootloaderSim>(options);
    if (!device_->Start() || device_->Port() == 0) return false;
    dlg_.show();
    dlg_.findChild<CIpAddressEdit*>("IDC_IPADDRESS")->SetValue(kLoopback);
    dlg_.findChild<QLineEdit*>("IDC_UDP_PORT")->setText(QString::number(device_->Port()));
    // Nothing presses Connect unless the window reads back the simulator's address and port.
    dlg_.ReadControls();
    if (dlg_.AddressValue() != kLoopback || dlg_.PortValue() != device_->Port()) return false;
    QTest::mouseClick(Connect(), Qt::LeftButton);
    return ProcessUntil([this] { return dlg_.Workflow().Connected(); }, kReplyBoundMs);
  }
  bool LogEndsWith(const std::string& tail) const { return dlg_.LogText().ends_with(tail); }
  QPushButton* Connect() { return dlg_.findChild<QPushButton*>("IDC_CONNECT"); }
  QPushButton* Upgrade() { return dlg_.findChild<QPushButton*>("IDC_UPGRADE"); }
  QProgressBar* Bar() { return dlg_.findChild<QProgressBar*>("IDC_PROGRESS"); }

  // Declared first so the window, and with it the engine's worker, goes before the device.
  std::unique_ptr<sim::CBootloaderSim> device_;
  CQuorlinDlg dlg_{ReleaseTable()};
};

TEST_F(DialogUpgradeEndToEnd, ConnectAndUpgradeLeaveTheReleaseInFlashAndStartTheApplication) {
  ASSERT_TRUE(StartAndConnect({}));
  EXPECT_EQ(dlg_.LogText(), Joined(kConnectedLines));
  EXPECT_EQ(Connect()->text(), "Disconnect");
  EXPECT_TRUE(Connect()->isEnabled());
  EXPECT_TRUE(Upgrade()->isEnabled());
  EXPECT_FALSE(dlg_.IsControlEnabled(Control::Address));

  QTest::mouseClick(Upgrade(), Qt::LeftButton);
  EXPECT_FALSE(Upgrade()->isEnabled()) << "no second upgrade before the erase is answered";
  EXPECT_TRUE(dlg_.Workflow().Upgrading());

  // Programming: Upgrade stays off until the result, and the bar counts records.
  ASSERT_TRUE(
      ProcessUntil([this] { return LogEndsWith("  Re-Programing Unit\r\n"); }, kReplyBoundMs))
      << dlg_.LogText();
  EXPECT_FALSE(Upgrade()->isEnabled());
  EXPECT_EQ(Connect()->text(), "Disconnect");
  QProgressBar* bar = Bar();
  const bool partlyFilled = ProcessUntil(
      [bar] {
        return bar->maximum() == kReleaseRecords && bar->value() > 0 &&
               bar->value() < kReleaseRecords;
      },
      kReplyBoundMs);
  EXPECT_TRUE(partlyFilled) << "bar " << bar->value() << " of " << bar->maximum();
  EXPECT_EQ(static_cast<uint32_t>(bar->maximum()), CImageReader(ReleaseTable()).RowCount());
  if (partlyFilled) {
    EXPECT_FALSE(SavePicture(dlg_, "window-upgrading.png").isEmpty());
  }

  ASSERT_TRUE(
      ProcessUntil([this] { return LogEndsWith("Device disconnected.\r\n"); }, kUpgradeBoundMs))
      << dlg_.LogText();
  const std::vector<std::string> expected = test::VerifiedUpgradeLines();
  EXPECT_EQ(dlg_.LogText(), Joined(expected));
  EXPECT_EQ(Connect()->text(), "Connect");
  EXPECT_TRUE(Connect()->isEnabled());
  EXPECT_FALSE(Upgrade()->isEnabled());
  EXPECT_TRUE(dlg_.IsControlEnabled(Control::Address));
  EXPECT_FALSE(dlg_.Workflow().Connected());
  QApplication::processEvents();
  EXPECT_FALSE(SavePicture(dlg_, "window-upgraded.png").isEmpty());

  ASSERT_TRUE(device_->WaitForAppStarted(std::chrono::seconds(10)));
  EXPECT_EQ(test::WholeReleaseHeld(*device_), "");
}

// The network may deliver the device's CRC answer twice; the copy arrives after the upgrade's
// own disconnect and must not bring the connection back.
TEST_F(DialogUpgradeEndToEnd, ADuplicatedCrcAnswerDoesNotReconnectAfterTheUpgrade) {
  sim::SimOptions options;
  options.duplicate = 1.0;
  options.duplicateOnly = CMD_READ_CRC;
  ASSERT_TRUE(StartAndConnect(options));
  QTest::mouseClick(Upgrade(), Qt::LeftButton);
  ASSERT_TRUE(
      ProcessUntil([this] { return LogEndsWith("Device disconnected.\r\n"); }, kUpgradeBoundMs))
      << dlg_.LogText();
  const std::string done = dlg_.LogText();
  // Long enough for a reconnect to clear the log and ask for the version again.
  ProcessUntil([] { return false; }, 1500);
  EXPECT_EQ(dlg_.LogText(), done);
  EXPECT_EQ(Connect()->text(), "Connect");
  EXPECT_FALSE(dlg_.Workflow().Connected());
  const sim::SimStats stats = device_->Stats();
  EXPECT_EQ(stats.faults.duplicated, 1u) << "the CRC answer, and only it, went twice";
  EXPECT_EQ(stats.framesByCommand[CMD_GET_VERSION], 1u) << "no second connection";
  EXPECT_EQ(test::WholeReleaseHeld(*device_), "");
}

TEST_F(DialogUpgradeEndToEnd, AWrongCrcFailsVerificationErasesAgainAndStartsNothing) {
  sim::SimOptions options;
  options.wrongCrc = true;
  ASSERT_TRUE(StartAndConnect(options));
  QTest::mouseClick(Upgrade(), Qt::LeftButton);

  // After the failure the window erases the half-trusted firmware once more.
  const std::vector<std::string> expected = test::FailedVerificationLines();
  ASSERT_TRUE(ProcessUntil([&] { return dlg_.LogText().size() >= Joined(expected).size(); },
                           kUpgradeBoundMs))
      << dlg_.LogText();
  EXPECT_EQ(dlg_.LogText(), Joined(expected));
  EXPECT_FALSE(dlg_.Workflow().Upgrading());
  EXPECT_TRUE(dlg_.Workflow().Connected()) << "still connected, ready to try again";
  EXPECT_EQ(Connect()->text(), "Disconnect");
  EXPECT_TRUE(Upgrade()->isEnabled());

  EXPECT_FALSE(device_->WaitForAppStarted(std::chrono::milliseconds(500)));
  const sim::SimStats stats = device_->Stats();
  EXPECT_EQ(stats.runAppCount, 0u);
  EXPECT_EQ(stats.framesByCommand[CMD_ERASE], 2u);
  EXPECT_EQ(stats.faults.wrongCrc, 1u);
  EXPECT_TRUE(test::ErasedAndNotStarted(*device_)) << "erased after the failure";

  // The erase left the Velmar without firmware: the log says so after the disconnect.
  QTest::mouseClick(Connect(), Qt::LeftButton);
  EXPECT_TRUE(
      LogEndsWith("Device disconnected.\r\n" + std::string(texts::kLeftUnfinished) + "\r\n"));
  EXPECT_EQ(device_->Stats().runAppCount, 0u);
}

}  // namespace
}  // namespace velmar
