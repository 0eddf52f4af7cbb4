#pragma once
// Shows the UDP link's socket errors in an error box with no owner window, so the main
// window stays usable while it is up.
#include "link/link_reporter.h"

namespace velmar::win32 {

class CWin32LinkReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view title) override;

  // The title of a box that brings none of its own: the executable's name without ".exe".
  static std::string DefaultTitle();
};

}  // namespace velmar::win32
