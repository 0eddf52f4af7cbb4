#pragma once
// The main window: the device's address, Connect and Upgrade, the status log and the
// progress bar. It owns the engine and hands every button press, engine notification and
// timer tick to the upgrade workflow, which drives the window back through IWorkflowView.
#include <QDialog>
#include <QIcon>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/qt_link_reporter.h"
#include "app/qt_loader_sink.h"
#include "engine/loader_engine.h"
#include "image/record_table.h"
#include "link/udp_link.h"
#include "workflow/upgrade_workflow.h"
#include "workflow/workflow_view.h"

class QCheckBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace velmar {

class CIpAddressEdit;

class CQuorlinDlg : public QDialog, public IWorkflowView {
  Q_OBJECT

 public:
  static constexpr uint32_t kDefaultAddress = 0xC0A80103;  // 192.168.1.3

  // Answers the exit question: true to end the program.
  using ExitPrompt = std::function<bool()>;

  explicit CQuorlinDlg(RecordTable table, QWidget* parent = nullptr);
  ~CQuorlinDlg() override;

  // IWorkflowView.
  void ReadControls() override;
  uint32_t AddressValue() override { return addressValue_; }
  uint32_t PortValue() override { return portValue_; }
  void AppendLog(std::string_view line) override;
  void ClearLog() override;
  void EnableControl(Control control, bool enabled) override;
  bool IsControlEnabled(Control control) override;
  void SetConnectLabel(std::string_view label) override;
  void SetProgress(uint32_t position, uint16_t maximum) override;
  void StartProgressTimer(int id, int periodMs) override;

  void WriteControls();
  void SetStartupDefaults();

  // Handlers; the workflow ones only forward to the controller.
  void OnConnect() { workflow_.OnConnect(); }
  void OnUpgrade() { workflow_.OnUpgrade(); }
  void OnLoaderReply(uint8_t code, const std::vector<uint8_t>& replyCopy) {
    workflow_.OnLoaderReply(code, replyCopy);
  }
  void OnLoaderNoReply(uint8_t code) { workflow_.OnLoaderNoReply(code); }
  void OnProgressTimer(int timerId) { workflow_.OnProgressTimer(timerId); }
  void OnEnableClicked();
  void OnExitRequest();
  // Opens the About box for ID_SYS_ABOUT; false for any other command.
  bool OnSystemCommand(uint32_t command);

  // Escape and the cancel command.
  void reject() override;

  void SetExitPrompt(ExitPrompt prompt) { exitPrompt_ = std::move(prompt); }

  // IDI_APP: 16 and 32 pixels.
  static QIcon AppIcon();

  // The bound values, as the last exchange left them.
  const std::string& LogText() const { return logText_; }
  int EnableValue() const { return enableValue_; }
  const CUpgradeWorkflow& Workflow() const { return workflow_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddAboutItem();
  void ShowLogNow();
  void ShowMenuWithAbout(QMenu& menu, const QPoint& globalPos, bool byKeyboard);
  bool AskToExit();

  QIcon icon_;
  // The reporter, the sink and the link outlive the engine, whose worker may use them until it
  // stops.
  CQtLinkReporter reporter_;
  CQtLoaderSink sink_;
  CUdpLink link_{reporter_};
  CLoaderEngine engine_;
  CUpgradeWorkflow workflow_;

  // Controls, owned by the dialog as their Qt parent.
  CIpAddressEdit* address_ = nullptr;
  QLineEdit* port_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPushButton* upgrade_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QCheckBox* enable_ = nullptr;

  std::string logText_;  // single-byte text with CR LF line ends
  int enableValue_ = 0;
  uint32_t addressValue_ = 0;
  uint32_t portValue_ = 0;

  QTimer progressTimer_;
  int progressTimerId_ = 0;
  ExitPrompt exitPrompt_;
  bool closing_ = false;         // set once the window has agreed to close
  bool menuByKeyboard_ = false;  // the latest context menu was asked for by the Menu key
};

}  // namespace velmar
