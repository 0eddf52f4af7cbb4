#pragma once
// What the upgrade workflow needs of a window: the status log, three controls, the address
// and port, the progress bar and its timer. The windows and the terminal view implement it.
#include <cstdint>
#include <string_view>

#include "workflow/upgrade_result.h"

namespace velmar {

class IWorkflowView {
 public:
  enum class Control { Connect, Upgrade, Address };

  virtual ~IWorkflowView() = default;
  // Takes the user's address and port from the controls into the values read below.
  virtual void ReadControls() = 0;
  // The address as the user reads it: first field in bits 31..24.
  virtual uint32_t AddressValue() = 0;
  virtual uint32_t PortValue() = 0;
  // One line; the view ends it with CR LF.
  virtual void AppendLog(std::string_view line) = 0;
  virtual void ClearLog() = 0;
  virtual void EnableControl(Control control, bool enabled) = 0;
  virtual bool IsControlEnabled(Control control) = 0;
  virtual void SetConnectLabel(std::string_view label) = 0;
  // The bar's range is 16 bits, as on the original control.
  virtual void SetProgress(uint32_t position, uint16_t maximum) = 0;
  // Starts (or restarts) a periodic timer whose ticks come back as OnProgressTimer(id).
  virtual void StartProgressTimer(int id, int periodMs) = 0;
  // How an attempt ended, once per attempt, after its log lines. A window has said it all in
  // its log already; the command line turns it into its exit code.
  virtual void ShowResult(const UpgradeResult& result) { (void)result; }
};

}  // namespace velmar
