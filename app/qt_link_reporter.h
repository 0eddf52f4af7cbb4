#pragma once
// Shows the UDP link's socket errors in an error box with no owner window, so the main
// window stays usable while it is up.
#include "link/link_reporter.h"

namespace velmar {

class CQtLinkReporter final : public ILinkReporter {
 public:
  void ShowError(std::string_view text, std::string_view title) override;
};

}  // namespace velmar
