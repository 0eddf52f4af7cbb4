#pragma once
// How the link tells the user that its socket could not be set up. The window shows an
// unowned error box, the command-line tool prints to stderr, tests record the call.
#include <string_view>

namespace velmar {

class ILinkReporter {
 public:
  virtual ~ILinkReporter() = default;
  // An empty title means the platform's default message-box title.
  virtual void ShowError(std::string_view text, std::string_view title) = 0;
};

}  // namespace velmar
