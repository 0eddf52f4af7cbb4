#pragma once
// The main window on the Win32 API: the device's address, Connect and Upgrade, the status log
// and the progress bar, made by the dialog manager from the main window's template. It owns
// the engine and hands every button press, engine notification and timer tick to the upgrade
// workflow, which drives the window back through IWorkflowView.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loader_engine.h"
#include "image/record_table.h"
#include "link/udp_link.h"
#include "win32/win32_link_reporter.h"
#include "win32/win32_loader_sink.h"
#include "workflow/upgrade_workflow.h"
#include "workflow/workflow_view.h"

namespace velmar::win32 {

class CQuorlinDlg : public IWorkflowView {
 public:
  static constexpr uint32_t kDefaultAddress = 0xC0A80103;  // 192.168.1.3
  static constexpr uint32_t kDefaultPort = 6234;

  explicit CQuorlinDlg(RecordTable table);
  ~CQuorlinDlg() override;
  CQuorlinDlg(const CQuorlinDlg&) = delete;
  CQuorlinDlg& operator=(const CQuorlinDlg&) = delete;

  // Runs the window modally until the cancel command closes it; the dialog result.
  INT_PTR DoModal(HWND owner = nullptr);
  // Creates the window without a modal loop of its own (tests, which pump its messages and
  // pass them through IsDialogMessage); closing it then destroys it. False on failure.
  bool Create(HWND owner = nullptr);
  HWND Window() const { return window_; }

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
  bool OnSystemCommand(WPARAM command);

  // The bound values, as the last exchange left them.
  const std::string& LogText() const { return logText_; }
  int EnableValue() const { return enableValue_; }
  const CUpgradeWorkflow& Workflow() const { return workflow_; }
  HICON Icon() const { return icon_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnCommand(int id, int notification);
  bool OnPaint();
  void OnDestroy();
  void AddAboutItem();
  void ShowLogEnd();
  HWND ControlWindow(Control control) const;
  void Close(INT_PTR result);

  HICON icon_;       // IDI_APP at the large icon size
  HICON smallIcon_;  // IDI_APP at the small icon size
  // The reporter, the sink and the link outlive the engine, whose worker may use them until it
  // stops.
  CWin32LinkReporter reporter_;
  CWin32LoaderSink sink_;
  CUdpLink link_{reporter_};
  CLoaderEngine engine_;
  CUpgradeWorkflow workflow_;

  HWND window_ = nullptr;
  bool modal_ = false;
  HWND address_ = nullptr;
  HWND port_ = nullptr;
  HWND connect_ = nullptr;
  HWND upgrade_ = nullptr;
  HWND log_ = nullptr;
  HWND progress_ = nullptr;
  HWND enable_ = nullptr;

  std::string logText_;  // code page 1252, CR LF line ends
  int enableValue_ = 0;
  uint32_t addressValue_ = 0;
  uint32_t portValue_ = 0;
};

}  // namespace velmar::win32
